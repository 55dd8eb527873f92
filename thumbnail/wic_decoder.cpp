// The decoder of the Windows Imaging Component for .kvd files: one frame,
// 24-bit BGR, at 96 dots an inch.
//
// A KVD file has no signature; it ends with its terminator, which setup
// registers as the pattern that the imaging component matches at the end of
// the stream. Initialize and QueryCapability then check the file itself
// (imaging::Recognize) and refuse anything else with
// WINCODEC_ERR_UNKNOWNIMAGEFORMAT.
//
// The frame's pixels come from the stream as they are asked for: a
// rectangle's rows are reached by decoding the records from the file's
// start (or from where the last copy ended, when it lies below), one row at
// a time, so that nothing larger than a row is ever held. A scaled copy
// (IWICBitmapSourceTransform) goes through libkvd's scaled decoder.
//
// It runs in every program that opens a picture through the imaging
// component, on files from anywhere: no exception leaves a call, the
// picture's size is checked before anything is allocated, and each call
// takes time after the file's records and the rectangle's size.
#include <wincodec.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "thumbnail/imaging_classes.h"
#include "thumbnail/imaging_server.h"
#include "thumbnail/wic_source_transform.h"

namespace imaging {
namespace {

constexpr size_t kBytesPerPixel = 3;  // GUID_WICPixelFormat24bppBGR

// Checks a copy's rectangle (null: all of width x height) and buffer, and
// gives the rectangle.
HRESULT CheckCopy(const WICRect* rect, uint32_t width, uint32_t height, UINT stride, UINT buffer_size,
                  const BYTE* buffer, WICRect& area) {
  // A null buffer is refused even when the rectangle turns out to be empty.
  if (!buffer) return E_INVALIDARG;
  area = rect ? *rect : WICRect{0, 0, INT(width), INT(height)};
  // Negative values are ruled out first, because cast to uint64_t they would become huge. The sums
  // are made in 64 bits, since X + Width could overflow an INT. In a picture 640 wide, X = 600
  // with Width = 40 passes, and Width = 41 gives 641 and is refused.
  if (area.X < 0 || area.Y < 0 || area.Width < 0 || area.Height < 0 ||
      uint64_t(area.X) + uint64_t(area.Width) > width || uint64_t(area.Y) + uint64_t(area.Height) > height) {
    return E_INVALIDARG;
  }
  // An empty rectangle succeeds with stride and buffer size unchecked, so a caller must test for
  // it before it copies. Leaving here also keeps Height - 1 below from going negative.
  if (area.Width == 0 || area.Height == 0) return S_OK;
  const uint64_t row_bytes = uint64_t(area.Width) * kBytesPerPixel;
  if (stride < row_bytes) return E_INVALIDARG;
  // The last row needs only its own bytes, not a whole stride: 10 x 3 pixels at a stride of 32
  // need 32 * 2 + 30 = 94 bytes.
  if (uint64_t(stride) * uint64_t(area.Height - 1) + row_bytes > buffer_size) return WINCODEC_ERR_INSUFFICIENTBUFFER;
  return S_OK;
}

// Frame holds only a pointer to it; the Frame methods that call into it are defined after the
// whole class.
class Decoder;

// The single frame as callers see it. It keeps no pixels or size of its own: it checks arguments
// and passes the work to the Decoder, on which it holds a reference, so it stays usable after the
// caller has released the decoder. Frames from separate GetFrame calls share that decoder's stream
// and row position.
class Frame final : public IWICBitmapFrameDecode, public IWICBitmapSourceTransform {
 public:
  explicit Frame(Decoder* decoder);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Both bases derive from IUnknown, so IUnknown is answered through one fixed base: COM compares
  // that pointer to tell whether two interfaces belong to one object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWICBitmapSource) ||
        IsEqualIID(riid, IID_IWICBitmapFrameDecode)) {
      *object = static_cast<IWICBitmapFrameDecode*>(this);
    } else if (IsEqualIID(riid, kIidWicBitmapSourceTransform)) {
      *object = static_cast<IWICBitmapSourceTransform*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count goes into a local because the member is gone after delete this. The atomic
    // decrement gives zero to one thread only.
    const long left = --references_;
    if (left == 0) delete this;
    return ULONG(left);
  }

  // IWICBitmapSource
  HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) override;
  HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) override {
    if (!format) return E_INVALIDARG;
    *format = GUID_WICPixelFormat24bppBGR;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResolution(double* x, double* y) override {
    if (!x || !y) return E_INVALIDARG;
    *x = *y = 96.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette* /*palette*/) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT buffer_size, BYTE* buffer) override;

  // IWICBitmapFrameDecode
  HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override {
    if (reader) *reader = nullptr;
    return WINCODEC_ERR_UNSUPPORTEDOPERATION;
  }
  HRESULT STDMETHODCALLTYPE GetColorContexts(UINT /*count*/, IWICColorContext** /*contexts*/, UINT* actual) override {
    if (!actual) return E_INVALIDARG;
    *actual = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override {
    if (thumbnail) *thumbnail = nullptr;
    return WINCODEC_ERR_CODECNOTHUMBNAIL;
  }

  // IWICBitmapSourceTransform: any size up to the picture's own, in the
  // frame's format, unrotated.
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT width, UINT height, WICPixelFormatGUID* format,
                                       WICBitmapTransformOptions transform, UINT stride, UINT buffer_size,
                                       BYTE* buffer) override;
  HRESULT STDMETHODCALLTYPE GetClosestSize(UINT* width, UINT* height) override;
  HRESULT STDMETHODCALLTYPE GetClosestPixelFormat(WICPixelFormatGUID* format) override {
    if (!format) return E_INVALIDARG;
    *format = GUID_WICPixelFormat24bppBGR;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DoesSupportTransform(WICBitmapTransformOptions transform, BOOL* supported) override {
    // Only the plain value passes; a rotation or flip, alone or combined, gives FALSE, which
    // matches what CopyPixels accepts.
    if (!supported) return E_INVALIDARG;
    *supported = transform == WICBitmapTransformRotate0;
    return S_OK;
  }

 private:
  // Starts at 1, the creator's reference, which GetFrame hands straight to its caller.
  std::atomic<long> references_{1};
  // A counted reference, taken in the constructor and dropped in the destructor.
  Decoder* decoder_;
};

// Owns what the frames share: the stream, the recognized picture and a row decoder left open
// between copies. Initialize must succeed before GetFrameCount or GetFrame will; the copies are
// reached only through a frame, so they can rely on stream_ and picture_ being set.
class Decoder final : public IWICBitmapDecoder {
 public:
  Decoder() { ++g_in_use; }
  ~Decoder() {
    // The row decoder goes before the stream it was opened on.
    if (rows_) kvd_decoder_free(rows_);
    if (stream_) stream_->Release();
    --g_in_use;
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWICBitmapDecoder)) {
      *object = static_cast<IWICBitmapDecoder*>(this);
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

  HRESULT STDMETHODCALLTYPE QueryCapability(IStream* stream, DWORD* capability) override {
    if (!stream || !capability) return E_INVALIDARG;
    *capability = 0;
    // The result stays local: asking for the capability neither initializes the decoder nor
    // changes one that is.
    StreamPicture picture;
    const HRESULT result = Recognize(stream, picture);
    if (result == WINCODEC_ERR_IMAGESIZEOUTOFRANGE) return S_OK;  // ours, but beyond what it decodes
    if (FAILED(result)) return result;
    *capability = WICBitmapDecoderCapabilityCanDecodeAllImages | WICBitmapDecoderCapabilityCanDecodeSomeImages;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, WICDecodeOptions /*options*/) override {
    if (!stream) return E_INVALIDARG;
    // Held across both the test and the store, so that two simultaneous calls cannot both find
    // stream_ null.
    std::lock_guard<std::mutex> hold(lock_);
    if (stream_) return WINCODEC_ERR_WRONGSTATE;
    StreamPicture picture;
    const HRESULT result = Recognize(stream, picture);
    // Nothing is stored until the file is recognized, so after a failure Initialize may be called
    // again.
    if (FAILED(result)) return result;
    picture_ = picture;
    stream_ = stream;
    stream_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) override {
    if (!format) return E_INVALIDARG;
    *format = ClassFromText(kKvdContainerFormat);
    return S_OK;
  }
  // Asks the imaging component for its registered entry on this decoder's class. It uses nothing
  // of the file, so it works before Initialize too, but COM must be initialized on the calling
  // thread.
  HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    IWICImagingFactory* factory = nullptr;
    HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      reinterpret_cast<void**>(&factory));
    if (FAILED(result)) return result;
    IWICComponentInfo* component = nullptr;
    result = factory->CreateComponentInfo(ClassFromText(kKvdDecoderClass), &component);
    // Released before the result is looked at, so that success and failure both drop it.
    factory->Release();
    if (FAILED(result)) return result;
    result = component->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void**>(info));
    component->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette* /*palette*/) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
  HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override {
    if (reader) *reader = nullptr;
    return WINCODEC_ERR_UNSUPPORTEDOPERATION;
  }
  HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource** preview) override {
    if (preview) *preview = nullptr;
    return WINCODEC_ERR_UNSUPPORTEDOPERATION;
  }
  HRESULT STDMETHODCALLTYPE GetColorContexts(UINT /*count*/, IWICColorContext** /*contexts*/, UINT* actual) override {
    if (!actual) return E_INVALIDARG;
    *actual = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override {
    if (thumbnail) *thumbnail = nullptr;
    return WINCODEC_ERR_CODECNOTHUMBNAIL;
  }
  HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) override {
    if (!count) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    if (!stream_) return WINCODEC_ERR_NOTINITIALIZED;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** frame) override {
    if (!frame) return E_INVALIDARG;
    *frame = nullptr;
    {
      // The lock covers only this test: once set, stream_ stays the same until the destructor.
      std::lock_guard<std::mutex> hold(lock_);
      if (!stream_) return WINCODEC_ERR_NOTINITIALIZED;
    }
    if (index != 0) return WINCODEC_ERR_FRAMEMISSING;
    // The frame takes its own reference on this decoder, and its initial count of 1 passes to the
    // caller, hence no AddRef.
    auto* made = new (std::nothrow) Frame(this);
    if (!made) return E_OUTOFMEMORY;
    *frame = made;
    return S_OK;
  }

  // Read without the lock: picture_ is written once, in Initialize, before any frame can exist.
  const StreamPicture& Picture() const { return picture_; }

  // The rows of `area` at the picture's own size, into `buffer`.
  HRESULT CopyRows(const WICRect& area, UINT stride, BYTE* buffer) {
    // Held for the whole copy, since all frames share rows_, row_ and the stream. The area must be
    // non-empty and already checked against the picture.
    std::lock_guard<std::mutex> hold(lock_);
    // Rows above those decoded so far: from the file's start again.
    if (rows_ && kvd_decoder_rows_done(rows_) > uint32_t(area.Y)) {
      kvd_decoder_free(rows_);
      // Cleared at once, so that if opening anew fails, neither the next copy nor the destructor
      // touches the freed decoder.
      rows_ = nullptr;
    }
    HRESULT result = S_OK;
    if (!rows_) {
      rows_ = OpenDecoder(stream_, picture_, result);
      if (!rows_) return result;
    }
    // Sized at the first copy and reused, as the picture's width does not change. If this throws,
    // rows_ is still valid and Frame::CopyPixels turns the exception into an HRESULT.
    if (row_.empty()) row_.resize(size_t(picture_.width) * kBytesPerPixel);
    const size_t x_bytes = size_t(area.X) * kBytesPerPixel;
    const size_t width_bytes = size_t(area.Width) * kBytesPerPixel;
    const uint32_t end = uint32_t(area.Y) + uint32_t(area.Height);
    // Rows above the area are decoded only to get past them. With 40 rows done and an area of Y =
    // 100, Height = 20, rows 40 to 119 are read and 100 to 119 copied, row 100 to the buffer's
    // start. A next copy from Y = 120 carries on from there, so reading in strips downwards
    // decodes each row once.
    for (uint32_t row = kvd_decoder_rows_done(rows_); row < end; ++row) {
      const int status = kvd_decoder_read_rows(rows_, row_.data(), row_.size(), 1, KVD_BGR);
      if (status != KVD_OK) {
        // A decoder that failed is not resumed: the next copy opens a new one. Rows copied before
        // the failure stay in the caller's buffer.
        kvd_decoder_free(rows_);
        rows_ = nullptr;
        return FromStatus(status);
      }
      if (row >= uint32_t(area.Y)) {
        std::memcpy(buffer + size_t(row - uint32_t(area.Y)) * stride, row_.data() + x_bytes, width_bytes);
      }
    }
    return S_OK;
  }

  // The rows of `area` of the picture scaled to width x height.
  HRESULT CopyScaled(const WICRect& area, uint32_t width, uint32_t height, UINT stride, BYTE* buffer) {
    // The scaled decoder reads the same stream as the row decoder, so the two kinds of copy must
    // not overlap.
    std::lock_guard<std::mutex> hold(lock_);
    HRESULT result = S_OK;
    // Opened for this call alone; rows_ is left as it is.
    kvd_decoder* scaled = OpenDecoder(stream_, picture_, result);
    if (!scaled) return result;
    // The callback captures nothing, so that it can convert to a plain function pointer; what it
    // needs travels through the user pointer.
    struct Sink {
      const WICRect* area;
      UINT stride;
      BYTE* buffer;
    } sink{&area, stride, buffer};
    const int status = kvd_decoder_read_scaled(
        scaled, width, height, KVD_BGR,
        [](void* user, uint32_t row, const void* pixels) -> int {
          const Sink& s = *static_cast<Sink*>(user);
          // Rows count in the scaled picture. Those above the area are skipped before the
          // subtraction below, which is unsigned and would wrap.
          if (row < uint32_t(s.area->Y)) return 0;
          if (row >= uint32_t(s.area->Y) + uint32_t(s.area->Height)) return 1;  // the rest is not wanted
          std::memcpy(s.buffer + size_t(row - uint32_t(s.area->Y)) * s.stride,
                      static_cast<const BYTE*>(pixels) + size_t(s.area->X) * kBytesPerPixel,
                      size_t(s.area->Width) * kBytesPerPixel);
          return 0;
        },
        &sink);
    kvd_decoder_free(scaled);
    return FromStatus(status);
  }

 private:
  std::atomic<long> references_{1};
  // Guards stream_, rows_ and row_.
  std::mutex lock_;
  // Null until Initialize succeeds, which makes it the mark of an initialized decoder as well.
  IStream* stream_ = nullptr;
  StreamPicture picture_;
  kvd_decoder* rows_ = nullptr;  // where the last copy of rows ended
  // One row at the picture's full width, from which the area's columns are cut.
  std::vector<unsigned char> row_;
};

Frame::Frame(Decoder* decoder) : decoder_(decoder) {
  decoder_->AddRef();
  ++g_in_use;
}

Frame::~Frame() {
  // May delete the decoder, when this was its last reference.
  decoder_->Release();
  --g_in_use;
}

HRESULT Frame::GetSize(UINT* width, UINT* height) {
  if (!width || !height) return E_INVALIDARG;
  *width = decoder_->Picture().width;
  *height = decoder_->Picture().height;
  return S_OK;
}

HRESULT Frame::CopyPixels(const WICRect* rect, UINT stride, UINT buffer_size, BYTE* buffer) {
  try {
    WICRect area;
    const HRESULT checked =
        CheckCopy(rect, decoder_->Picture().width, decoder_->Picture().height, stride, buffer_size, buffer, area);
    // An empty area ends here as a success, with nothing decoded.
    if (FAILED(checked) || area.Width == 0 || area.Height == 0) return checked;
    return decoder_->CopyRows(area, stride, buffer);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT Frame::CopyPixels(const WICRect* rect, UINT width, UINT height, WICPixelFormatGUID* format,
                          WICBitmapTransformOptions transform, UINT stride, UINT buffer_size, BYTE* buffer) {
  try {
    const StreamPicture& picture = decoder_->Picture();
    // Enlarging is refused, each side on its own; GetClosestSize gives a size that passes.
    if (width == 0 || height == 0 || width > picture.width || height > picture.height) return E_INVALIDARG;
    // A null format is taken as no demand, and the pixels are BGR all the same.
    if (format && !IsEqualGUID(*format, GUID_WICPixelFormat24bppBGR)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    if (transform != WICBitmapTransformRotate0) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    WICRect area;
    // The rectangle is in the scaled picture's coordinates: for 640 x 480 asked at 320 x 240, it
    // must lie within 320 x 240.
    const HRESULT checked = CheckCopy(rect, width, height, stride, buffer_size, buffer, area);
    if (FAILED(checked) || area.Width == 0 || area.Height == 0) return checked;
    // At full size nothing needs scaling, and CopyRows can go on from where the last copy ended,
    // while CopyScaled opens a decoder each time.
    if (width == picture.width && height == picture.height) return decoder_->CopyRows(area, stride, buffer);
    return decoder_->CopyScaled(area, width, height, stride, buffer);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// Each side is clamped by itself, so proportions are not kept: for a 640 x 480 picture, 1000 x 100
// becomes 640 x 100, and a side of 0 becomes 1. std::clamp needs the picture's sides to be at
// least 1.
HRESULT Frame::GetClosestSize(UINT* width, UINT* height) {
  if (!width || !height) return E_INVALIDARG;
  const StreamPicture& picture = decoder_->Picture();
  *width = std::clamp<UINT>(*width, 1, picture.width);
  *height = std::clamp<UINT>(*height, 1, picture.height);
  return S_OK;
}

}  // namespace

// The new object starts with one reference and QueryInterface adds the caller's. Releasing the
// first leaves the caller as sole owner, or deletes the object when the interface was refused.
HRESULT CreateDecoder(REFIID riid, void** object) {
  auto* decoder = new (std::nothrow) Decoder();
  if (!decoder) return E_OUTOFMEMORY;
  const HRESULT result = decoder->QueryInterface(riid, object);
  decoder->Release();
  return result;
}

}  // namespace imaging
