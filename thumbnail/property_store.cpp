// The property handler for .kvd files: the picture's size, for Explorer's
// details pane, its Details view and its tooltips (System.Image.
// HorizontalSize, VerticalSize and Dimensions). Read-only: a KVD file holds
// nothing else to show or change.
//
// The shell hands it the file as a stream (IInitializeWithStream); the
// header and the terminator are read then, and the stream is let go.
#include <propsys.h>
#include <wincodec.h>

#include <cwchar>
#include <new>

#include "thumbnail/imaging_server.h"

namespace imaging {
namespace {

// The shell's keys: the format of System.Image, its properties 3, 4, 13.
constexpr GUID kImageFormat = {0x6444048F, 0x4C8B, 0x11D1, {0x8B, 0x70, 0x08, 0x00, 0x36, 0xB1, 0x1A, 0x03}};
const PROPERTYKEY kHorizontalSize = {kImageFormat, 3};
const PROPERTYKEY kVerticalSize = {kImageFormat, 4};
const PROPERTYKEY kDimensions = {kImageFormat, 13};
const PROPERTYKEY* const kKeys[] = {&kHorizontalSize, &kVerticalSize, &kDimensions};

bool SameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) { return IsEqualGUID(a.fmtid, b.fmtid) && a.pid == b.pid; }

class PropertyStore final : public IPropertyStore, public IPropertyStoreCapabilities, public IInitializeWithStream {
 public:
  PropertyStore() { ++g_in_use; }
  ~PropertyStore() { --g_in_use; }
  PropertyStore(const PropertyStore&) = delete;
  PropertyStore& operator=(const PropertyStore&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyStore)) {
      *object = static_cast<IPropertyStore*>(this);
    } else if (IsEqualIID(riid, IID_IPropertyStoreCapabilities)) {
      *object = static_cast<IPropertyStoreCapabilities*>(this);
    } else if (IsEqualIID(riid, IID_IInitializeWithStream)) {
      *object = static_cast<IInitializeWithStream*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long left = --references_;
    if (left == 0) delete this;
    return ULONG(left);
  }

  // IInitializeWithStream: once only. A file that is no KVD image, or a
  // picture beyond the decoder's limits, has no properties to give.
  HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, DWORD mode) override {
    if (!stream) return E_INVALIDARG;
    if (initialized_) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
    if (mode & (STGM_WRITE | STGM_READWRITE)) return STG_E_ACCESSDENIED;
    StreamPicture picture;
    const HRESULT result = Recognize(stream, picture);
    if (FAILED(result)) return result;
    picture_ = picture;
    initialized_ = true;
    return S_OK;
  }

  // IPropertyStore
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = initialized_ ? DWORD(std::size(kKeys)) : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    if (!initialized_ || index >= std::size(kKeys)) return E_INVALIDARG;
    *key = *kKeys[index];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    PropVariantInit(value);
    if (!initialized_) return S_OK;
    if (SameKey(key, kHorizontalSize) || SameKey(key, kVerticalSize)) {
      value->vt = VT_UI4;
      value->ulVal = SameKey(key, kHorizontalSize) ? picture_.width : picture_.height;
    } else if (SameKey(key, kDimensions)) {
      // As the system's own handlers write it: "640 x 480".
      wchar_t text[32];
      const int length = std::swprintf(text, std::size(text), L"%u x %u", picture_.width, picture_.height);
      if (length < 0) return E_FAIL;
      auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((size_t(length) + 1) * sizeof(wchar_t)));
      if (!copy) return E_OUTOFMEMORY;
      std::wmemcpy(copy, text, size_t(length) + 1);
      value->vt = VT_LPWSTR;
      value->pwszVal = copy;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY /*key*/, REFPROPVARIANT /*value*/) override {
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

  // IPropertyStoreCapabilities: nothing can be written.
  HRESULT STDMETHODCALLTYPE IsPropertyWritable(REFPROPERTYKEY /*key*/) override { return S_FALSE; }

 private:
  std::atomic<long> references_{1};
  bool initialized_ = false;
  StreamPicture picture_;
};

}  // namespace

HRESULT CreatePropertyStore(REFIID riid, void** object) {
  auto* store = new (std::nothrow) PropertyStore();
  if (!store) return E_OUTOFMEMORY;
  const HRESULT result = store->QueryInterface(riid, object);
  store->Release();
  return result;
}

}  // namespace imaging
