// wic_client: a program that reads pictures through the Windows Imaging
// Component and knows nothing else of .kvd files, as Paint or a viewer
// does; and what Explorer's property system does with the property handler
// setup registered for .kvd. Run under Wine by the Windows suite, in the
// view of the registry of its own bitness.
//
//   decode <file> [<x> <y> <width> <height>]...
//       CreateDecoderFromFilename; "decoder <hresult> <container>" (the
//       container format's name: kvd, bmp, png, gif, jpeg, tiff, or its
//       GUID), then for the first frame "frame <width> <height> <format>"
//       (bgr24 or the GUID) and, for a 24-bit BGR frame, one line of the
//       whole picture and one of each rectangle:
//         pixels <hresult> <hex>      3 bytes a pixel, row after row
//   scaled <file> <width> <height> [<x> <y> <w> <h>]
//       The first frame's IWICBitmapSourceTransform: "closest <w> <h>" for
//       the size asked, then "scaled <hresult> <hex>" of the copy (the
//       rectangle, in the scaled picture, or all of it).
//   own <file>
//       The decoder's class by its registered ID (the category's entry),
//       with the file as a stream: "capability <hresult> <flags>",
//       "initialize <hresult>", then "frame" and "pixels" as above.
//   fail <file>...
//       One process, each file decoded whole in a fresh decoder: "fail
//       <index> <hresult> <milliseconds>", the first failure (or 0).
//   others <folder>
//       Writes a picture of 16 x 8 through the system's BMP, PNG, GIF, JPEG
//       and TIFF encoders (also as <name>.kvd for PNG), then decodes each:
//       "other <file> <hresult> <container> <width> <height>".
//   props <file>
//       The property handler of .kvd (PropertyHandlers), created and handed
//       the file as a stream: "initialize <hresult>", "count <n>", one
//       "prop <fmtid>,<pid> <value>" each, then "set <hresult>", "commit
//       <hresult>", "writable <hresult>".
//   where
//       "decoder <server>" and "property-handler <clsid>" in this view.
//
// Exit code 0 when it could do what was asked, 2 for bad usage, 4 when
// something else failed.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <propsys.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "thumbnail/imaging_classes.h"
#include "thumbnail/wic_source_transform.h"

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 4;
IWICImagingFactory* g_factory = nullptr;

int Fail(const std::string& what, HRESULT hr = S_OK) {
  std::fprintf(stderr, "wic_client: %s (0x%08lX)\n", what.c_str(), static_cast<unsigned long>(hr));
  return kFailed;
}

std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  wide.resize(wcslen(wide.c_str()));
  return wide;
}

std::string GuidText(const GUID& guid) {
  wchar_t wide[64] = {};
  StringFromGUID2(guid, wide, 64);
  std::string text;
  for (const wchar_t* c = wide; *c; ++c) text += char(*c);
  return text;
}

GUID GuidOf(const char* text) {
  GUID guid = {};
  CLSIDFromString(Wide(text).c_str(), &guid);
  return guid;
}

std::string ContainerName(const GUID& format) {
  const struct {
    const GUID* guid;
    const char* name;
  } names[] = {{&GUID_ContainerFormatBmp, "bmp"},
               {&GUID_ContainerFormatPng, "png"},
               {&GUID_ContainerFormatGif, "gif"},
               {&GUID_ContainerFormatJpeg, "jpeg"},
               {&GUID_ContainerFormatTiff, "tiff"}};
  if (IsEqualGUID(format, GuidOf(kKvdContainerFormat))) return "kvd";
  for (const auto& n : names) {
    if (IsEqualGUID(format, *n.guid)) return n.name;
  }
  return GuidText(format);
}

std::string Hex(const std::vector<BYTE>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (BYTE b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

void PrintCopy(const char* word, HRESULT hr, const std::vector<BYTE>& bytes) {
  std::printf("%s 0x%08lX %s\n", word, static_cast<unsigned long>(hr), SUCCEEDED(hr) ? Hex(bytes).c_str() : "");
}

// The frame's rectangle (all of it when rect is null), rows packed.
HRESULT Copy(IWICBitmapSource* source, const WICRect* rect, UINT width, std::vector<BYTE>& bytes) {
  const UINT stride = (rect ? UINT(rect->Width) : width) * 3;
  UINT height = 0;
  if (!rect) {
    UINT w = 0;
    source->GetSize(&w, &height);
  }
  bytes.assign(size_t(stride) * (rect ? UINT(rect->Height) : height), 0);
  return source->CopyPixels(rect, stride, UINT(bytes.size()), bytes.data());
}

// The frame's size and format, and its pixels whole and in rectangles.
int ShowFrame(IWICBitmapDecoder* decoder, const std::vector<WICRect>& rects) {
  IWICBitmapFrameDecode* frame = nullptr;
  HRESULT hr = decoder->GetFrame(0, &frame);
  if (FAILED(hr)) {
    std::printf("frame 0x%08lX\n", static_cast<unsigned long>(hr));
    return 0;
  }
  UINT width = 0, height = 0;
  frame->GetSize(&width, &height);
  WICPixelFormatGUID format = {};
  frame->GetPixelFormat(&format);
  const bool bgr24 = IsEqualGUID(format, GUID_WICPixelFormat24bppBGR);
  std::printf("frame %u %u %s\n", width, height, bgr24 ? "bgr24" : GuidText(format).c_str());
  if (bgr24) {
    std::vector<BYTE> bytes;
    hr = Copy(frame, nullptr, width, bytes);
    PrintCopy("pixels", hr, bytes);
    for (const WICRect& rect : rects) {
      hr = Copy(frame, &rect, width, bytes);
      PrintCopy("pixels", hr, bytes);
    }
  }
  frame->Release();
  return 0;
}

std::vector<WICRect> Rects(const std::vector<std::string>& args, size_t from) {
  std::vector<WICRect> rects;
  for (size_t i = from; i + 4 <= args.size(); i += 4) {
    rects.push_back({std::stoi(args[i]), std::stoi(args[i + 1]), std::stoi(args[i + 2]), std::stoi(args[i + 3])});
  }
  return rects;
}

HRESULT Open(const std::string& file, IWICBitmapDecoder** decoder) {
  return g_factory->CreateDecoderFromFilename(Wide(file).c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                              decoder);
}

int Decode(const std::vector<std::string>& args) {
  IWICBitmapDecoder* decoder = nullptr;
  HRESULT hr = Open(args[0], &decoder);
  if (FAILED(hr)) {
    std::printf("decoder 0x%08lX\n", static_cast<unsigned long>(hr));
    return 0;
  }
  GUID container = {};
  decoder->GetContainerFormat(&container);
  std::printf("decoder 0x%08lX %s\n", static_cast<unsigned long>(hr), ContainerName(container).c_str());
  const int result = ShowFrame(decoder, Rects(args, 1));
  decoder->Release();
  return result;
}

int Scaled(const std::vector<std::string>& args) {
  IWICBitmapDecoder* decoder = nullptr;
  HRESULT hr = Open(args[0], &decoder);
  if (FAILED(hr)) return Fail("cannot decode " + args[0], hr);
  IWICBitmapFrameDecode* frame = nullptr;
  hr = decoder->GetFrame(0, &frame);
  decoder->Release();
  if (FAILED(hr)) return Fail("no frame", hr);
  IWICBitmapSourceTransform* transform = nullptr;
  hr = frame->QueryInterface(kIidWicBitmapSourceTransform, reinterpret_cast<void**>(&transform));
  frame->Release();
  if (FAILED(hr)) return Fail("no IWICBitmapSourceTransform", hr);
  UINT width = UINT(std::stoul(args[1]));
  UINT height = UINT(std::stoul(args[2]));
  UINT closest_width = width, closest_height = height;
  transform->GetClosestSize(&closest_width, &closest_height);
  std::printf("closest %u %u\n", closest_width, closest_height);
  const std::vector<WICRect> rects = Rects(args, 3);
  const WICRect area = rects.empty() ? WICRect{0, 0, INT(width), INT(height)} : rects[0];
  std::vector<BYTE> bytes(size_t(area.Width) * 3 * size_t(area.Height));
  hr = transform->CopyPixels(rects.empty() ? nullptr : &rects[0], width, height, nullptr, WICBitmapTransformRotate0,
                             UINT(area.Width) * 3, UINT(bytes.size()), bytes.data());
  PrintCopy("scaled", hr, bytes);
  transform->Release();
  return 0;
}

HRESULT StreamOn(const std::string& file, IStream** stream) {
  return SHCreateStreamOnFileEx(Wide(file).c_str(), STGM_READ | STGM_SHARE_DENY_NONE, FILE_ATTRIBUTE_NORMAL, FALSE,
                                nullptr, stream);
}

int Own(const std::vector<std::string>& args) {
  IStream* stream = nullptr;
  HRESULT hr = StreamOn(args[0], &stream);
  if (FAILED(hr)) return Fail("cannot open " + args[0], hr);
  IWICBitmapDecoder* decoder = nullptr;
  hr = CoCreateInstance(GuidOf(kKvdDecoderClass), nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                        reinterpret_cast<void**>(&decoder));
  if (FAILED(hr)) {
    stream->Release();
    return Fail("cannot create the decoder", hr);
  }
  DWORD capability = 0;
  hr = decoder->QueryCapability(stream, &capability);
  std::printf("capability 0x%08lX %lu\n", static_cast<unsigned long>(hr), static_cast<unsigned long>(capability));
  hr = decoder->Initialize(stream, WICDecodeMetadataCacheOnDemand);
  std::printf("initialize 0x%08lX\n", static_cast<unsigned long>(hr));
  if (SUCCEEDED(hr)) ShowFrame(decoder, {});
  decoder->Release();
  stream->Release();
  return 0;
}

int FailCases(const std::vector<std::string>& files) {
  for (size_t i = 0; i < files.size(); ++i) {
    const DWORD start = GetTickCount();
    IWICBitmapDecoder* decoder = nullptr;
    HRESULT hr = Open(files[i], &decoder);
    IWICBitmapFrameDecode* frame = nullptr;
    if (SUCCEEDED(hr)) {
      hr = decoder->GetFrame(0, &frame);
      decoder->Release();
    }
    if (SUCCEEDED(hr)) {
      std::vector<BYTE> bytes;
      UINT width = 0, height = 0;
      frame->GetSize(&width, &height);
      hr = Copy(frame, nullptr, width, bytes);
      // And the last row alone, after the whole: from the start again.
      const WICRect last = {0, INT(height) - 1, INT(width), 1};
      if (SUCCEEDED(hr)) hr = Copy(frame, &last, width, bytes);
      frame->Release();
    }
    std::printf("fail %zu 0x%08lX %lu\n", i, static_cast<unsigned long>(hr),
                static_cast<unsigned long>(GetTickCount() - start));
  }
  return 0;
}

int Others(const std::string& folder) {
  const struct {
    const char* file;
    const GUID* encoder;
  } formats[] = {{"picture.bmp", &CLSID_WICBmpEncoder},  {"picture.png", &CLSID_WICPngEncoder},
                 {"picture.gif", &CLSID_WICGifEncoder},  {"picture.jpg", &CLSID_WICJpegEncoder},
                 {"picture.tif", &CLSID_WICTiffEncoder}, {"png-named.kvd", &CLSID_WICPngEncoder}};
  constexpr UINT kWidth = 16, kHeight = 8;
  std::vector<BYTE> pixels(kWidth * 3 * kHeight);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = BYTE(i * 7);
  for (const auto& f : formats) {
    const std::string path = folder + "\\" + f.file;
    IWICStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    HRESULT hr = g_factory->CreateStream(&stream);
    if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(Wide(path).c_str(), GENERIC_WRITE);
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(*f.encoder, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapEncoder,
                            reinterpret_cast<void**>(&encoder));
    if (SUCCEEDED(hr)) hr = encoder->Initialize(stream, WICBitmapEncoderNoCache);
    if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&frame, nullptr);
    if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
    if (SUCCEEDED(hr)) hr = frame->SetSize(kWidth, kHeight);
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
    IWICBitmap* bitmap = nullptr;
    if (SUCCEEDED(hr)) {
      hr = g_factory->CreateBitmapFromMemory(kWidth, kHeight, GUID_WICPixelFormat24bppBGR, kWidth * 3,
                                             UINT(pixels.size()), pixels.data(), &bitmap);
    }
    if (SUCCEEDED(hr)) hr = frame->WriteSource(bitmap, nullptr);
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    if (bitmap) bitmap->Release();
    if (frame) frame->Release();
    if (encoder) encoder->Release();
    if (stream) stream->Release();
    if (FAILED(hr)) return Fail(std::string("cannot write ") + f.file, hr);
    IWICBitmapDecoder* decoder = nullptr;
    hr = Open(path, &decoder);
    GUID container = {};
    UINT width = 0, height = 0;
    if (SUCCEEDED(hr)) {
      decoder->GetContainerFormat(&container);
      IWICBitmapFrameDecode* decoded = nullptr;
      hr = decoder->GetFrame(0, &decoded);
      if (SUCCEEDED(hr)) {
        decoded->GetSize(&width, &height);
        decoded->Release();
      }
      decoder->Release();
    }
    std::printf("other %s 0x%08lX %s %u %u\n", f.file, static_cast<unsigned long>(hr),
                SUCCEEDED(hr) ? ContainerName(container).c_str() : "-", width, height);
  }
  return 0;
}

std::string MachineValue(const std::string& key, const char* name) {
  char data[1024] = "";
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return "none";
  const LONG result = RegQueryValueExA(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  if (result != ERROR_SUCCESS || type != REG_SZ) return "none";
  data[size] = '\0';
  return data;
}

const char kPropertyHandlers[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PropertySystem\\PropertyHandlers\\.kvd";

int Props(const std::string& file) {
  const std::string clsid = MachineValue(kPropertyHandlers, nullptr);
  if (clsid == "none") return Fail("no property handler for .kvd");
  IInitializeWithStream* init = nullptr;
  HRESULT hr = CoCreateInstance(GuidOf(clsid.c_str()), nullptr, CLSCTX_INPROC_SERVER, IID_IInitializeWithStream,
                                reinterpret_cast<void**>(&init));
  if (FAILED(hr)) return Fail("cannot create the property handler", hr);
  IStream* stream = nullptr;
  hr = StreamOn(file, &stream);
  if (FAILED(hr)) return Fail("cannot open " + file, hr);
  hr = init->Initialize(stream, STGM_READ);
  stream->Release();
  std::printf("initialize 0x%08lX\n", static_cast<unsigned long>(hr));
  IPropertyStore* store = nullptr;
  HRESULT got = init->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
  init->Release();
  if (FAILED(got)) return Fail("no IPropertyStore", got);
  DWORD count = 0;
  store->GetCount(&count);
  std::printf("count %lu\n", static_cast<unsigned long>(count));
  PROPERTYKEY first = {};
  for (DWORD i = 0; i < count; ++i) {
    PROPERTYKEY key = {};
    if (FAILED(store->GetAt(i, &key))) continue;
    if (i == 0) first = key;
    PROPVARIANT value;
    PropVariantInit(&value);
    store->GetValue(key, &value);
    std::string text = "vt" + std::to_string(value.vt);
    if (value.vt == VT_UI4) text = "ui4:" + std::to_string(value.ulVal);
    if (value.vt == VT_LPWSTR && value.pwszVal) {
      text = "str:";
      for (const wchar_t* c = value.pwszVal; *c; ++c) text += char(*c);
    }
    PropVariantClear(&value);
    std::printf("prop %s,%lu %s\n", GuidText(key.fmtid).c_str(), static_cast<unsigned long>(key.pid), text.c_str());
  }
  PROPVARIANT number;
  PropVariantInit(&number);
  number.vt = VT_UI4;
  number.ulVal = 7;
  std::printf("set 0x%08lX\n", static_cast<unsigned long>(store->SetValue(first, number)));
  std::printf("commit 0x%08lX\n", static_cast<unsigned long>(store->Commit()));
  IPropertyStoreCapabilities* capabilities = nullptr;
  hr = store->QueryInterface(IID_IPropertyStoreCapabilities, reinterpret_cast<void**>(&capabilities));
  if (SUCCEEDED(hr)) {
    hr = capabilities->IsPropertyWritable(first);
    capabilities->Release();
  }
  std::printf("writable 0x%08lX\n", static_cast<unsigned long>(hr));
  store->Release();
  return 0;
}

int Where() {
  std::printf(
      "decoder %s\n",
      MachineValue(std::string("Software\\Classes\\CLSID\\") + kKvdDecoderClass + "\\InprocServer32", nullptr).c_str());
  std::printf("property-handler %s\n", MachineValue(kPropertyHandlers, nullptr).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kUsage;
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return Fail("CoInitializeEx");
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&g_factory));
  if (FAILED(hr)) return Fail("no imaging factory", hr);
  int result = kUsage;
  if (command == "decode" && !args.empty()) result = Decode(args);
  if (command == "scaled" && args.size() >= 3) result = Scaled(args);
  if (command == "own" && args.size() == 1) result = Own(args);
  if (command == "fail") result = FailCases(args);
  if (command == "others" && args.size() == 1) result = Others(args[0]);
  if (command == "props" && args.size() == 1) result = Props(args[0]);
  if (command == "where") result = Where();
  std::fflush(stdout);
  g_factory->Release();
  CoUninitialize();
  return result;
}
