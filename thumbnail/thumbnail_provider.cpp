// The thumbnail handler: an in-process COM server that Explorer (or the
// separate process it runs handlers in) asks for a .kvd file's thumbnail.
//
// Explorer creates the class that setup registered for .kvd, hands it the
// file as a stream (IInitializeWithStream) and asks for a thumbnail of at
// most cx pixels a side (IThumbnailProvider). The file is decoded as it is
// read, through the codec's scaled decoder (converter/kvd_thumbnail.h), and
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

#include "converter/kvd_thumbnail.h"
#include "platform/graphics.h"
#include "platform/sysutils.h"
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
    } catch (const EInvalidGraphic&) {
      return kDamagedFile;
    } catch (const EInOutError&) {
      return kDamagedFile;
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
    std::vector<unsigned char> buffer(kReadBytes);
    TScaledKvdDecoder decoder;
    for (uint64_t read_so_far = 0;;) {
      // The picture is not done where a thumbnail stops reading.
      if (read_so_far >= kMaxReadBytes) return kPictureTooLarge;
      ULONG got = 0;
      const HRESULT read = stream_->Read(buffer.data(), kReadBytes, &got);
      if (FAILED(read)) return read;
      if (got == 0) break;                     // the end of the stream
      got = std::min<ULONG>(got, kReadBytes);  // never more than asked, whatever the stream says
      read_so_far += got;
      decoder.Feed(buffer.data(), got);
      if (decoder.HasHeader() && !decoder.Started()) {
        const HRESULT started = Start(decoder, max_side, made);
        if (FAILED(started)) return started;
      }
      // What comes after the picture is never read.
      if (decoder.Complete()) return S_OK;
    }
    if (!decoder.HasHeader()) return kDamagedFile;
    decoder.Finish();  // raises for a cut file
    return decoder.Complete() ? S_OK : kDamagedFile;
  }

  // The header is in: the picture's size checked, the DIB section made.
  static HRESULT Start(TScaledKvdDecoder& decoder, int max_side, BitmapHolder& made) {
    const int width = decoder.Width();
    const int height = decoder.Height();
    if (!BitmapSizeAllowed(width, height)) return kPictureTooLarge;
    int out_width = 0;
    int out_height = 0;
    FitThumbnail(width, height, max_side, out_width, out_height);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = out_width;
    info.bmiHeader.biHeight = -out_height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    made.bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!made.bitmap || !bits) return E_OUTOFMEMORY;
    uint32_t* const rows = static_cast<uint32_t*>(bits);
    const size_t row_pixels = size_t(out_width);
    // 0x00BBGGRR becomes the DIB's blue, green, red, opaque.
    decoder.Start(out_width, out_height, [rows, row_pixels](int row, const TColor* colors) {
      uint32_t* out = rows + size_t(row) * row_pixels;
      for (size_t x = 0; x < row_pixels; ++x) {
        const TColor c = colors[x];
        out[x] = 0xFF000000u | (c & 0xFFu) << 16 | (c & 0xFF00u) | (c >> 16 & 0xFFu);
      }
    });
    return S_OK;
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
