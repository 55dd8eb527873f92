// The thumbnail handler: an in-process COM server that Explorer (or the
// separate process it runs handlers in) asks for a .kvd file's thumbnail.
//
// Explorer creates the class that setup registered for .kvd, hands it the
// file as a stream (IInitializeWithStream) and asks for a thumbnail of at
// most cx pixels a side (IThumbnailProvider). The file is decoded as it is
// read, through libkvd's scaled decoder (kvd_decoder_read_scaled), and
// only the thumbnail is ever held: a 32-bit top-down DIB section, which the
// caller then owns.
//
// It runs inside Explorer on files from anywhere, so:
//   - no exception crosses a COM call: every failure becomes an HRESULT;
//   - the time it takes follows the file's records and the thumbnail's
//     size, never the picture's area: a picture beyond the converter's
//     limits is refused as soon as its header is read, a thumbnail asked
//     beyond kMaxThumbnailSide is made at that size, and a file whose
//     records run past kMaxReadBytes is refused there (it keeps its icon);
//   - a damaged or cut file, or a stream that fails, ends the call with a
//     failure and frees what it made.
// Memory: the thumbnail, one read buffer and the scaler's few words a
// column.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <propsys.h>
#include <thumbcache.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "libkvd/kvd.h"
// The converter's limits (inline), and the handler's class.
#include "platform/graphics.h"
#include "platform/thumbnail_handler.h"
#include "thumbnail/imaging_server.h"

namespace {

// The largest thumbnail, 64 MiB: beyond what Explorer asks for (2560); a
// larger size asked is made at this one, the closest there is.
constexpr UINT kMaxThumbnailSide = 4096;
// The most of a file a thumbnail reads: about 11 million colour changes,
// well under a second of reading and scaling on an ordinary machine, and
// more than any picture of up to 3000 x 3000 pixels holds.
constexpr uint64_t kMaxReadBytes = uint64_t{128} << 20;
// Bytes read from the stream at a time.
constexpr ULONG kReadBytes = 64 * 1024;

// A file that is no KVD image, or is cut short.
const HRESULT kDamagedFile = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
// A picture too large to make a thumbnail of.
const HRESULT kPictureTooLarge = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

// Live objects (handlers and class factories) and server locks: the DLL may
// be unloaded only when both are nought.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

CLSID HandlerClass() {
  static const CLSID clsid = [] {
    wchar_t text[64] = {};
    for (size_t i = 0; kThumbnailHandlerClass[i] && i < 63; ++i) text[i] = wchar_t(kThumbnailHandlerClass[i]);
    CLSID id = {};
    CLSIDFromString(text, &id);
    return id;
  }();
  return clsid;
}

// A DIB section freed unless handed to the caller.
struct BitmapHolder {
  HBITMAP bitmap = nullptr;
  ~BitmapHolder() {
    if (bitmap) DeleteObject(bitmap);
  }
  HBITMAP Release() {
    HBITMAP b = bitmap;
    bitmap = nullptr;
    return b;
  }
};

class ThumbnailProvider final : public IThumbnailProvider, public IInitializeWithStream {
 public:
  ThumbnailProvider() { ++g_objects; }
  ~ThumbnailProvider() {
    if (stream_) stream_->Release();
    --g_objects;
  }
  ThumbnailProvider(const ThumbnailProvider&) = delete;
  ThumbnailProvider& operator=(const ThumbnailProvider&) = delete;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IThumbnailProvider))) {
      *object = static_cast<IThumbnailProvider*>(this);
    } else if (IsEqualIID(riid, __uuidof(IInitializeWithStream))) {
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

  // IInitializeWithStream: once only, as the shell does.
  HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, DWORD /*mode*/) override {
    if (!stream) return E_INVALIDARG;
    if (stream_) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
    stream_ = stream;
    stream_->AddRef();
    return S_OK;
  }

  // IThumbnailProvider
  HRESULT STDMETHODCALLTYPE GetThumbnail(UINT cx, HBITMAP* bitmap, WTS_ALPHATYPE* alpha) override {
    if (!bitmap) return E_POINTER;
    *bitmap = nullptr;
    if (alpha) *alpha = WTSAT_UNKNOWN;
    if (!stream_) return E_UNEXPECTED;
    if (cx == 0) return E_INVALIDARG;
    try {
      BitmapHolder made;
      const HRESULT result = Decode(static_cast<int>(std::min(cx, kMaxThumbnailSide)), made);
      if (FAILED(result)) return result;
      *bitmap = made.Release();
      if (alpha) *alpha = WTSAT_RGB;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  HRESULT Decode(int max_side, BitmapHolder& made) {
    // From the file's start, where the shell hands it over; a stream that
    // cannot seek is read from where it stands.
    const LARGE_INTEGER start = {};
    stream_->Seek(start, STREAM_SEEK_SET, nullptr);
    StreamInput input{stream_};
    const std::unique_ptr<kvd_decoder, void (*)(kvd_decoder*)> decoder(kvd_decoder_new(), kvd_decoder_free);
    if (!decoder) return E_OUTOFMEMORY;
    kvd_decoder_set_stream(decoder.get(), StreamInput::Read, &input);
    const std::vector<uint32_t>& colors = SystemColors();
    kvd_decoder_set_system_colors(decoder.get(), colors.data(), colors.size());
    kvd_header header{};
    int status = kvd_decoder_read_header(decoder.get(), &header);
    if (status == KVD_OK) {
      // The header is in: the picture's size checked, the DIB section made.
      if (!BitmapSizeAllowed(header.width, header.height)) return kPictureTooLarge;
      uint32_t out_width = 0;
      uint32_t out_height = 0;
      kvd_fit(uint32_t(header.width), uint32_t(header.height), uint32_t(max_side), &out_width, &out_height);
      BITMAPINFO info = {};
      info.bmiHeader.biSize = sizeof info.bmiHeader;
      info.bmiHeader.biWidth = LONG(out_width);
      info.bmiHeader.biHeight = -LONG(out_height);  // top-down
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      info.bmiHeader.biCompression = BI_RGB;
      void* bits = nullptr;
      made.bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
      if (!made.bitmap || !bits) return E_OUTOFMEMORY;
      // The DIB's blue, green, red, opaque. What comes after the picture
      // is never read.
      status =
          kvd_decoder_read_scaled_image(decoder.get(), out_width, out_height, KVD_BGRA, bits, size_t(out_width) * 4);
    }
    switch (status) {
      case KVD_OK:
        return S_OK;
      case KVD_ERROR_READ:
        return input.failure;
      case KVD_ERROR_NO_MEMORY:
        return E_OUTOFMEMORY;
      default:
        return kDamagedFile;
    }
  }

  // The stream, as the decoder reads it: never more than kMaxReadBytes.
  struct StreamInput {
    IStream* stream;
    uint64_t read_so_far = 0;
    HRESULT failure = E_FAIL;  // why a read failed

    static long long Read(void* user, void* buffer, size_t size) {
      auto& in = *static_cast<StreamInput*>(user);
      // The picture is not done where a thumbnail stops reading.
      if (in.read_so_far >= kMaxReadBytes) {
        in.failure = kPictureTooLarge;
        return -1;
      }
      const ULONG want = ULONG(std::min<size_t>(size, kReadBytes));
      ULONG got = 0;
      const HRESULT read = in.stream->Read(buffer, want, &got);
      if (FAILED(read)) {
        in.failure = read;
        return -1;
      }
      got = std::min(got, want);  // never more than asked, whatever the stream says
      in.read_so_far += got;
      return got;
    }
  };

  // The system's colours, which a colour with its top bit set names by its
  // low byte.
  static const std::vector<uint32_t>& SystemColors() {
    static const std::vector<uint32_t> colors = [] {
      std::vector<uint32_t> table(256);
      for (size_t i = 0; i < table.size(); ++i) table[i] = uint32_t(GetSysColor(int(i))) & 0x00FFFFFF;
      return table;
    }();
    return colors;
  }

  std::atomic<long> references_{1};
  IStream* stream_ = nullptr;
};

class ClassFactory final : public IClassFactory {
 public:
  ClassFactory() { ++g_objects; }
  ~ClassFactory() { --g_objects; }
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long left = --references_;
    if (left == 0) delete this;
    return ULONG(left);
  }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* provider = new (std::nothrow) ThumbnailProvider();
    if (!provider) return E_OUTOFMEMORY;
    const HRESULT result = provider->QueryInterface(riid, object);
    provider->Release();  // the caller's reference, if any, keeps it
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ++g_locks;
    } else {
      --g_locks;
    }
    return S_OK;
  }

 private:
  std::atomic<long> references_{1};
};

}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  try {
    if (!IsEqualCLSID(clsid, HandlerClass())) return ImagingClassObject(clsid, riid, object);
    auto* factory = new (std::nothrow) ClassFactory();
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT result = factory->QueryInterface(riid, object);
    factory->Release();
    return result;
  } catch (...) {
    return E_FAIL;
  }
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return g_objects == 0 && g_locks == 0 && !ImagingServerInUse() ? S_OK : S_FALSE;
}
