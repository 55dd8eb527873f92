// thumbnail_client: does what Explorer's thumbnail cache does with a .kvd
// file, through the registry that setup wrote, in the view of the registry
// of its own bitness (as a 64-bit or a 32-bit Explorer would). Run under
// Wine by the Windows suite.
//
//   where
//       The handler as this view registers it: "class <clsid>" (from
//       .kvd\ShellEx\{e357fccd-...}), "server <path>", "threading <model>",
//       each "none" when absent.
//   thumbs <file> <size>...
//       Finds the class, creates it (CoCreateInstance), hands it the file
//       as a stream (SHCreateStreamOnFileEx, IInitializeWithStream) and asks
//       for a thumbnail of each size; for each a line
//         thumb <size> <hresult> <width> <height> <bits> <top-down> <alpha> <pixels>
//       pixels in hex, 8 digits a pixel, row after row as the DIB holds
//       them in memory (0xAARRGGBB for blue, green, red, alpha bytes);
//       top-down "yes" when those rows are in the order the system reads
//       them from the top.
//   fail <size> (<file> <fail-after>|-)...
//       One process, one thumbnail of each file, each in a fresh object:
//       the file as a stream that fails with STG_E_READFAULT once
//       <fail-after> bytes are read ("-": never). A line
//         fail <index> <hresult> <milliseconds> <peak-growth-bytes>
//       each, the peak of the process's working set above what it was
//       after the first (which loads the handler).
//   counts <dll>
//       Loads the DLL and prints what DllCanUnloadNow says ("S_OK" or
//       "S_FALSE") at each step: "start", "factory" (a class factory
//       held), "locked" (the factory released, the server locked),
//       "object" (one object held, the server unlocked), "end"; and what
//       DllGetClassObject says of another class ("other-class") and
//       CreateInstance of aggregation ("aggregation").
//   checks <file> <dll>
//       What a careless handler gets wrong, one line each:
//         release <count>      what the stream's last Release says after a
//                              thumbnail of 96 (0: the handler let it go)
//         unload <S_OK|S_FALSE>  DllCanUnloadNow of <dll> after that
//         small-reads <hresult> <same>  a thumbnail from a stream that gives
//                              at most 7 bytes a Read; same "yes" when its
//                              pixels are those of the whole file's
//         second-initialize <hresult>  Initialize again on one object
//         identity <yes|no>    IUnknown the same through both interfaces
//
// Exit code 0 when it could do what was asked (a thumbnail that fails is
// printed, not an error), 2 for bad usage, 4 when something else failed.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <propsys.h>
#include <psapi.h>
#include <shlwapi.h>
#include <thumbcache.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 4;
const char kProviderKey[] = ".kvd\\ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}";

int Fail(const std::string& what, HRESULT hr = S_OK) {
  std::fprintf(stderr, "thumbnail_client: %s (0x%08lX, error %lu)\n", what.c_str(), static_cast<unsigned long>(hr),
               GetLastError());
  return kFailed;
}

std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  wide.resize(wcslen(wide.c_str()));
  return wide;
}

// A value of a key of HKEY_CLASSES_ROOT, in this process's view; "none".
std::string ClassesValue(const std::string& key, const char* name) {
  char data[1024] = "";
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return "none";
  const LONG result = RegQueryValueExA(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(opened);
  if (result != ERROR_SUCCESS || type != REG_SZ) return "none";
  data[size] = '\0';
  return data;
}

int Where() {
  const std::string clsid = ClassesValue(kProviderKey, nullptr);
  std::printf("class %s\n", clsid.c_str());
  const std::string server_key = "CLSID\\" + clsid + "\\InprocServer32";
  std::printf("server %s\n", clsid == "none" ? "none" : ClassesValue(server_key, nullptr).c_str());
  std::printf("threading %s\n", clsid == "none" ? "none" : ClassesValue(server_key, "ThreadingModel").c_str());
  return 0;
}

// The class registered for .kvd thumbnails, as the thumbnail cache finds it.
HRESULT HandlerClass(CLSID& clsid) {
  const std::string text = ClassesValue(kProviderKey, nullptr);
  if (text == "none") return REGDB_E_CLASSNOTREG;
  return CLSIDFromString(Wide(text).c_str(), &clsid);
}

// Creates the handler and hands it the stream; then asks for a thumbnail.
HRESULT Thumbnail(IStream* stream, UINT size, HBITMAP& bitmap, WTS_ALPHATYPE& alpha) {
  bitmap = nullptr;
  CLSID clsid;
  HRESULT hr = HandlerClass(clsid);
  if (FAILED(hr)) return hr;
  IInitializeWithStream* init = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IInitializeWithStream),
                        reinterpret_cast<void**>(&init));
  if (FAILED(hr)) return hr;
  hr = init->Initialize(stream, STGM_READ);
  IThumbnailProvider* provider = nullptr;
  if (SUCCEEDED(hr)) hr = init->QueryInterface(__uuidof(IThumbnailProvider), reinterpret_cast<void**>(&provider));
  init->Release();
  if (FAILED(hr)) return hr;
  hr = provider->GetThumbnail(size, &bitmap, &alpha);
  provider->Release();
  return hr;
}

int Thumbs(const std::string& file, const std::vector<UINT>& sizes) {
  for (UINT size : sizes) {
    IStream* stream = nullptr;
    HRESULT hr = SHCreateStreamOnFileEx(Wide(file).c_str(), STGM_READ | STGM_SHARE_DENY_NONE, FILE_ATTRIBUTE_NORMAL,
                                        FALSE, nullptr, &stream);
    if (FAILED(hr)) return Fail("cannot open " + file, hr);
    HBITMAP bitmap = nullptr;
    WTS_ALPHATYPE alpha = WTSAT_UNKNOWN;
    hr = Thumbnail(stream, size, bitmap, alpha);
    stream->Release();
    if (FAILED(hr) || !bitmap) {
      std::printf("thumb %u 0x%08lX\n", size, static_cast<unsigned long>(hr));
      continue;
    }
    DIBSECTION dib = {};
    if (GetObjectA(bitmap, sizeof dib, &dib) != sizeof dib) return Fail("not a DIB section");
    const LONG width = dib.dsBm.bmWidth;
    const LONG rows = dib.dsBm.bmHeight;
    std::string pixels;
    bool top_down = false;
    if (dib.dsBm.bmBits && dib.dsBm.bmBitsPixel == 32) {
      const auto* p = static_cast<const uint32_t*>(dib.dsBm.bmBits);
      char hex[16];
      for (LONG i = 0; i < width * rows; ++i) {
        std::snprintf(hex, sizeof hex, "%08X", p[i]);
        pixels += hex;
      }
      // Top-down when the rows in memory are in the order the system gives
      // them from the top (the DIB's header may not say).
      BITMAPINFO info = {};
      info.bmiHeader.biSize = sizeof info.bmiHeader;
      info.bmiHeader.biWidth = width;
      info.bmiHeader.biHeight = -rows;
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      info.bmiHeader.biCompression = BI_RGB;
      std::vector<uint32_t> from_top(size_t(width) * size_t(rows));
      HDC dc = CreateCompatibleDC(nullptr);
      const int got = GetDIBits(dc, bitmap, 0, UINT(rows), from_top.data(), &info, DIB_RGB_COLORS);
      DeleteDC(dc);
      top_down = got == rows;
      for (size_t i = 0; top_down && i < from_top.size(); ++i) top_down = (from_top[i] & 0xFFFFFF) == (p[i] & 0xFFFFFF);
    }
    std::printf("thumb %u 0x%08lX %ld %ld %u %s %d %s\n", size, static_cast<unsigned long>(hr), width, rows,
                dib.dsBm.bmBitsPixel, top_down ? "yes" : "no", static_cast<int>(alpha), pixels.c_str());
    DeleteObject(bitmap);
  }
  return 0;
}

// A file's bytes as a stream that fails once `limit` bytes have been read,
// and gives at most `most` bytes a Read.
class FailingStream final : public IStream {
 public:
  FailingStream(std::string data, uint64_t limit, ULONG most = ULONG_MAX)
      : data_(std::move(data)), limit_(limit), most_(most) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream) || IsEqualIID(riid, IID_ISequentialStream)) {
      *object = static_cast<IStream*>(this);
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
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
    if (read) *read = 0;
    if (position_ >= limit_) return STG_E_READFAULT;
    uint64_t n = std::min<uint64_t>(std::min(size, most_), data_.size() - std::min<uint64_t>(position_, data_.size()));
    n = std::min<uint64_t>(n, limit_ - position_);
    if (n) std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    if (read) *read = ULONG(n);
    return n < size ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* to) override {
    int64_t base = origin == STREAM_SEEK_SET   ? 0
                   : origin == STREAM_SEEK_CUR ? int64_t(position_)
                                               : int64_t(data_.size());
    const int64_t target = base + move.QuadPart;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    position_ = uint64_t(target);
    if (to) to->QuadPart = position_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    *stat = {};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = data_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  std::string data_;
  uint64_t limit_;
  ULONG most_;
  uint64_t position_ = 0;
  std::atomic<long> references_{1};
};

bool ReadWholeFile(const std::string& path, std::string& data) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) data.append(buffer, got);
  CloseHandle(file);
  return true;
}

SIZE_T PeakWorkingSet() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PeakWorkingSetSize;
}

int FailCases(UINT size, const std::vector<std::pair<std::string, std::string>>& cases) {
  SIZE_T before = 0;
  int index = 0;
  for (const auto& c : cases) {
    std::string data;
    if (!ReadWholeFile(c.first, data)) return Fail("cannot read " + c.first);
    const uint64_t limit = c.second == "-" ? UINT64_MAX : std::strtoull(c.second.c_str(), nullptr, 10);
    IStream* stream = new FailingStream(std::move(data), limit);
    HBITMAP bitmap = nullptr;
    WTS_ALPHATYPE alpha = WTSAT_UNKNOWN;
    const ULONGLONG start = GetTickCount64();
    const HRESULT hr = Thumbnail(stream, size, bitmap, alpha);
    const ULONGLONG took = GetTickCount64() - start;
    stream->Release();
    if (bitmap) DeleteObject(bitmap);
    const SIZE_T peak = PeakWorkingSet();
    if (index == 0) before = peak;
    std::printf("fail %d 0x%08lX %llu %llu\n", index++, static_cast<unsigned long>(hr), took,
                static_cast<unsigned long long>(peak > before ? peak - before : 0));
    std::fflush(stdout);
  }
  return 0;
}

int Counts(const std::string& dll) {
  HMODULE module = LoadLibraryW(Wide(dll).c_str());
  if (!module) return Fail("cannot load " + dll);
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();
  auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  auto can_unload = reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  if (!get || !can_unload) return Fail("the DLL lacks its entry points");
  CLSID clsid;
  HRESULT hr = HandlerClass(clsid);
  if (FAILED(hr)) return Fail("no class registered", hr);
  auto say = [&](const char* step) { std::printf("%s %s\n", step, can_unload() == S_OK ? "S_OK" : "S_FALSE"); };
  say("start");
  IClassFactory* factory = nullptr;
  hr = get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return Fail("DllGetClassObject", hr);
  IClassFactory* other = nullptr;
  const CLSID none = {};
  std::printf("other-class 0x%08lX\n",
              static_cast<unsigned long>(get(none, IID_IClassFactory, reinterpret_cast<void**>(&other))));
  say("factory");
  factory->LockServer(TRUE);
  factory->Release();
  say("locked");
  hr = get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return Fail("DllGetClassObject", hr);
  IUnknown* object = nullptr;
  hr = factory->CreateInstance(nullptr, __uuidof(IThumbnailProvider), reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return Fail("CreateInstance", hr);
  IUnknown* aggregated = nullptr;
  std::printf("aggregation 0x%08lX\n", static_cast<unsigned long>(factory->CreateInstance(
                                           object, IID_IUnknown, reinterpret_cast<void**>(&aggregated))));
  factory->LockServer(FALSE);
  factory->Release();
  say("object");
  object->Release();
  say("end");
  return 0;
}

// The pixels of a thumbnail, or "" when there is none.
std::string Pixels(HBITMAP bitmap) {
  DIBSECTION dib = {};
  if (!bitmap || GetObjectA(bitmap, sizeof dib, &dib) != sizeof dib || !dib.dsBm.bmBits) return "";
  const auto* bits = static_cast<const char*>(dib.dsBm.bmBits);
  return std::string(bits, size_t(dib.dsBm.bmWidthBytes) * size_t(dib.dsBm.bmHeight));
}

int Checks(const std::string& file, const std::string& dll) {
  std::string data;
  if (!ReadWholeFile(file, data)) return Fail("cannot read " + file);
  // A round trip, then what is left of the stream and of the DLL.
  auto* stream = new FailingStream(data, UINT64_MAX);
  HBITMAP whole = nullptr;
  WTS_ALPHATYPE alpha = WTSAT_UNKNOWN;
  HRESULT hr = Thumbnail(stream, 96, whole, alpha);
  if (FAILED(hr)) return Fail("no thumbnail", hr);
  std::printf("release %lu\n", stream->Release());
  using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();
  const HMODULE module = GetModuleHandleW(Wide(dll).c_str());
  auto can_unload =
      module ? reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")))
             : nullptr;
  if (!can_unload) return Fail("the handler's DLL is not loaded: " + dll);
  std::printf("unload %s\n", can_unload() == S_OK ? "S_OK" : "S_FALSE");
  // Reads of a few bytes at a time.
  stream = new FailingStream(data, UINT64_MAX, 7);
  HBITMAP small = nullptr;
  hr = Thumbnail(stream, 96, small, alpha);
  stream->Release();
  std::printf("small-reads 0x%08lX %s\n", static_cast<unsigned long>(hr),
              !Pixels(whole).empty() && Pixels(whole) == Pixels(small) ? "yes" : "no");
  if (small) DeleteObject(small);
  DeleteObject(whole);
  // One object: initialized twice, asked for IUnknown through both.
  CLSID clsid;
  hr = HandlerClass(clsid);
  if (FAILED(hr)) return Fail("no class registered", hr);
  IInitializeWithStream* init = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IInitializeWithStream),
                        reinterpret_cast<void**>(&init));
  if (FAILED(hr)) return Fail("CoCreateInstance", hr);
  IStream* first = new FailingStream(data, UINT64_MAX);
  IStream* second = new FailingStream(data, UINT64_MAX);
  init->Initialize(first, STGM_READ);
  std::printf("second-initialize 0x%08lX\n", static_cast<unsigned long>(init->Initialize(second, STGM_READ)));
  IThumbnailProvider* provider = nullptr;
  IUnknown* from_init = nullptr;
  IUnknown* from_provider = nullptr;
  init->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&from_init));
  init->QueryInterface(__uuidof(IThumbnailProvider), reinterpret_cast<void**>(&provider));
  if (provider) provider->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&from_provider));
  std::printf("identity %s\n", from_init && from_init == from_provider ? "yes" : "no");
  for (IUnknown* held : {static_cast<IUnknown*>(provider), from_init, from_provider}) {
    if (held) held->Release();
  }
  init->Release();
  first->Release();
  second->Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kUsage;
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return Fail("CoInitializeEx");
  int code = kUsage;
  if (command == "where" && args.empty()) {
    code = Where();
  } else if (command == "thumbs" && args.size() >= 2) {
    std::vector<UINT> sizes;
    for (size_t i = 1; i < args.size(); ++i)
      sizes.push_back(static_cast<UINT>(std::strtoul(args[i].c_str(), nullptr, 10)));
    code = Thumbs(args[0], sizes);
  } else if (command == "fail" && args.size() >= 3 && args.size() % 2 == 1) {
    std::vector<std::pair<std::string, std::string>> cases;
    for (size_t i = 1; i + 1 < args.size(); i += 2) cases.emplace_back(args[i], args[i + 1]);
    code = FailCases(static_cast<UINT>(std::strtoul(args[0].c_str(), nullptr, 10)), cases);
  } else if (command == "checks" && args.size() == 2) {
    code = Checks(args[0], args[1]);
  } else if (command == "counts" && args.size() == 1) {
    code = Counts(args[0]);
  }
  CoUninitialize();
  return code;
}
