// The imaging classes' share of the DLL: factories, counts, the stream.
#include "thumbnail/imaging_server.h"

#include <wincodec.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "thumbnail/imaging_classes.h"

namespace imaging {

// Atomic because COM may create, release and lock from several threads. A factory counts itself in
// its constructor and out in its destructor, and LockServer moves the same number.
std::atomic<long> g_in_use{0};

// The names are plain ASCII, so widening each character by a cast is enough. A braced class ID has
// 38 characters; stopping at 63 leaves the last element of the zeroed array as the terminator.
CLSID ClassFromText(const char* text) {
  wchar_t wide[64] = {};
  for (size_t i = 0; text[i] && i < 63; ++i) wide[i] = wchar_t(text[i]);
  CLSID id = {};
  CLSIDFromString(wide, &id);
  return id;
}

namespace {

// Reads exactly `size` bytes at `offset`, or fewer at the end of the
// stream; S_OK with `got` set, or the stream's failure.
HRESULT ReadAt(IStream* stream, uint64_t offset, unsigned char* buffer, ULONG size, ULONG& got) {
  LARGE_INTEGER to;
  to.QuadPart = LONGLONG(offset);
  HRESULT result = stream->Seek(to, STREAM_SEEK_SET, nullptr);
  if (FAILED(result)) return result;
  got = 0;
  // A stream may return fewer bytes than asked before its end, so reading goes on until the buffer
  // is full or a read brings nothing. Reaching the end is still S_OK: callers must compare `got`
  // with `size`.
  while (got < size) {
    ULONG part = 0;
    result = stream->Read(buffer + got, size - got, &part);
    if (FAILED(result)) return result;
    if (part == 0) break;
    got += std::min(part, size - got);  // never more than asked, whatever the stream says
  }
  return S_OK;
}

// Little-endian, whatever the alignment: bytes 00 04 00 00 give 1024. Each byte is widened to
// unsigned first, so a top byte of 0x80 or more does not shift into an int's sign bit.
uint32_t Le32(const unsigned char* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

template <HRESULT (*Create)(REFIID, void**)>
class Factory final : public IClassFactory {
 public:
  Factory() { ++g_in_use; }
  ~Factory() { --g_in_use; }
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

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
    // The new count is kept in a local because `references_` is gone once the object has deleted
    // itself.
    const long left = --references_;
    if (left == 0) delete this;
    return ULONG(left);
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // No C++ exception may cross a COM call, so whatever Create throws comes back as
    // E_OUTOFMEMORY.
    try {
      return Create(riid, object);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ++g_in_use;
    } else {
      --g_in_use;
    }
    return S_OK;
  }

 private:
  // Starts at one, the creator's own reference, which FactoryFor gives up.
  std::atomic<long> references_{1};
};

template <HRESULT (*Create)(REFIID, void**)>
HRESULT FactoryFor(REFIID riid, void** object) {
  auto* factory = new (std::nothrow) Factory<Create>();
  if (!factory) return E_OUTOFMEMORY;
  const HRESULT result = factory->QueryInterface(riid, object);
  // Drops the creator's reference. After a successful QueryInterface the count goes 1, 2, 1 and
  // the caller owns the factory; for an interface it lacks, it goes 1, 0 and the factory deletes
  // itself here.
  factory->Release();
  return result;
}

}  // namespace

HRESULT Recognize(IStream* stream, StreamPicture& picture) {
  if (!stream) return E_INVALIDARG;
  LARGE_INTEGER nothing = {};
  ULARGE_INTEGER was = {};
  HRESULT result = stream->Seek(nothing, STREAM_SEEK_CUR, &was);
  if (FAILED(result)) return result;
  ULARGE_INTEGER end = {};
  result = stream->Seek(nothing, STREAM_SEEK_END, &end);
  unsigned char head[24] = {};
  unsigned char last[12] = {};
  ULONG head_got = 0;
  ULONG last_got = 0;
  if (SUCCEEDED(result)) result = ReadAt(stream, 0, head, sizeof head, head_got);
  // Guards the unsigned subtraction below, which would wrap for a stream under 12 bytes. Such a
  // stream leaves `last_got` at 0 and is turned down as an unknown format. In a 24-byte stream the
  // two reads overlap: 0 to 23 and 12 to 23.
  if (SUCCEEDED(result) && end.QuadPart >= sizeof last) {
    result = ReadAt(stream, end.QuadPart - sizeof last, last, sizeof last, last_got);
  }
  LARGE_INTEGER back;
  back.QuadPart = LONGLONG(was.QuadPart);
  // Done before `result` is looked at, so that the position is put back after a failed read too.
  stream->Seek(back, STREAM_SEEK_SET, nullptr);
  if (FAILED(result)) return result;
  // A file is the header and the terminator at least; the size the stream
  // gives is what the records are checked against.
  if (head_got < sizeof head || last_got < sizeof last || end.QuadPart < 24) return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
  if (kvd_recognize(head, head_got, end.QuadPart, last) != KVD_OK) return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
  picture.width = Le32(head);
  picture.height = Le32(head + 4);
  // The product is taken in 64 bits, as two sides of 2^20 give 2^40. A picture of 2^20 by 256 is
  // just allowed, one of 2^20 by 257 is not.
  if (picture.width > kKvdMaxSide || picture.height > kKvdMaxSide ||
      uint64_t{picture.width} * picture.height > kKvdMaxPixels) {
    return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
  }
  return S_OK;
}

long long ReadStream(void* user, void* buffer, size_t size) {
  auto* stream = static_cast<IStream*>(user);
  // The cap of 1 MiB makes the size fit a ULONG; a larger request gets a short read. The result is
  // the byte count, 0 when the stream gives nothing more, or -1 on failure.
  const ULONG ask = ULONG(std::min<size_t>(size, 1u << 20));
  ULONG got = 0;
  if (FAILED(stream->Read(buffer, ask, &got))) return -1;
  return std::min(got, ask);
}

// The decoder holds the bare stream pointer with no reference added here, so the caller must keep
// the stream alive while the decoder reads, and free the decoder with kvd_decoder_free.
kvd_decoder* OpenDecoder(IStream* stream, const StreamPicture& picture, HRESULT& result) {
  const LARGE_INTEGER start = {};
  result = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(result)) return nullptr;
  kvd_decoder* decoder = kvd_decoder_new();
  if (!decoder) {
    result = E_OUTOFMEMORY;
    return nullptr;
  }
  kvd_header header = {};
  int status = kvd_decoder_set_stream(decoder, ReadStream, stream);
  // Set before the header is read, so that the limits already hold when the picture's size becomes
  // known. Each step runs only if the one before succeeded, and the first failure is the one
  // reported.
  if (status == KVD_OK) status = kvd_decoder_set_limits(decoder, kKvdMaxSide, kKvdMaxSide, kKvdMaxPixels);
  if (status == KVD_OK) status = kvd_decoder_read_header(decoder, &header);
  result = FromStatus(status);
  // The stream changed under the decoder since it was recognised.
  if (SUCCEEDED(result) && (uint32_t(header.width) != picture.width || uint32_t(header.height) != picture.height)) {
    result = WINCODEC_ERR_BADIMAGE;
  }
  if (FAILED(result)) {
    kvd_decoder_free(decoder);
    return nullptr;
  }
  return decoder;
}

HRESULT FromStatus(int status) {
  switch (status) {
    case KVD_OK:
    // A stopped decode counts as success, so callers cannot tell it from KVD_OK by the HRESULT.
    case KVD_ERROR_STOPPED:
      return S_OK;
    case KVD_ERROR_NO_MEMORY:
      return E_OUTOFMEMORY;
    case KVD_ERROR_READ:
      return WINCODEC_ERR_STREAMREAD;
    case KVD_ERROR_LIMIT:
      return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
    case KVD_ERROR_ARGUMENT:
      return E_INVALIDARG;
    default:
      return WINCODEC_ERR_BADIMAGE;
  }
}

}  // namespace imaging

HRESULT ImagingClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Parsed once, on the first call that gets here; the language makes this initialisation of local
  // statics thread-safe.
  static const CLSID decoder = imaging::ClassFromText(kKvdDecoderClass);
  static const CLSID properties = imaging::ClassFromText(kKvdPropertyHandlerClass);
  if (IsEqualCLSID(clsid, decoder)) return imaging::FactoryFor<imaging::CreateDecoder>(riid, object);
  if (IsEqualCLSID(clsid, properties)) return imaging::FactoryFor<imaging::CreatePropertyStore>(riid, object);
  return CLASS_E_CLASSNOTAVAILABLE;
}

bool ImagingServerInUse() { return imaging::g_in_use != 0; }
