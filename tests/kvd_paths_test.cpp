// The encoder's and the decoder's fast paths (SSE2 loops; AVX2 runs and
// records taken eight at a time; sixteen records decoded, and the changes
// among sixteen pixels encoded, at a time with AVX-512) and their plain
// forms, each against the reference codec (libkvd/kvd_reference.h): every
// row width up to 70 with a change at every place, runs of every length,
// noise, and damaged files (system colours, records out of order, twice at
// a pixel, outside the picture, cut anywhere), decoded into colours and
// into a BMP file's blue, green and red bytes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libkvd/kvd_format.h"
#include "libkvd/kvd_processor.h"
#include "libkvd/kvd_reference.h"

namespace {

struct Picture {
  std::string name;
  int width;
  int height;
  std::vector<TColor> pixels;
};

// Runs of 1 to `longest` pixels in no order, as in a drawing, each of
// the next colour of `step`s, filling w x h pixels (from `state`, which
// goes on).
std::vector<TColor> Drawing(int w, int h, uint32_t longest, TColor step, uint32_t& state) {
  std::vector<TColor> drawing;
  for (TColor c = 1; drawing.size() < size_t(w) * size_t(h); ++c) {
    state = state * 1664525u + 1013904223u;
    drawing.insert(drawing.end(), 1 + (state >> 8) % longest, c * step & 0xFFFFFF);
  }
  drawing.resize(size_t(w) * size_t(h));
  return drawing;
}

std::vector<Picture> Pictures() {
  std::vector<Picture> all;
  constexpr TColor kA = 0x00102030;
  constexpr TColor kB = 0x00FFEEDD;
  for (int w = 1; w <= 70; ++w) {
    const int h = 3;
    const int n = w * h;
    for (int p = 0; p < n; ++p) {
      // One change at p, and one pixel of its own at p.
      std::vector<TColor> change(size_t(n), kA);
      std::fill(change.begin() + p, change.end(), kB);
      all.push_back({"change at " + std::to_string(p) + " of width " + std::to_string(w), w, h, change});
      std::vector<TColor> single(size_t(n), kA);
      single[size_t(p)] = kB;
      all.push_back({"pixel at " + std::to_string(p) + " of width " + std::to_string(w), w, h, single});
    }
    // Runs of every length from 1 to 100, within rows and across their ends.
    std::vector<TColor> runs;
    for (int run = 1; run <= 100; ++run) runs.insert(runs.end(), size_t(run), TColor(run * 0x010203u) & 0xFFFFFF);
    runs.resize((runs.size() + size_t(w) - 1) / size_t(w) * size_t(w), 0);
    all.push_back({"runs of width " + std::to_string(w), w, int(runs.size() / size_t(w)), runs});
    // Noise whose neighbours are equal now and then.
    std::vector<TColor> noise(size_t(w) * 5);
    uint32_t state = uint32_t(w) * 2654435761u;
    for (TColor& c : noise) {
      state = state * 1664525u + 1013904223u;
      c = (state >> 8) % 7 == 0 ? 0x00ABCDEF : (state >> 8) & 0xFFFFFF;
    }
    all.push_back({"noise of width " + std::to_string(w), w, 5, noise});
    // Runs of 1 to 9 pixels in no order, as in a drawing.
    all.push_back({"short runs of width " + std::to_string(w), w, 6, Drawing(w, 6, 9, 0x00030507u, state)});
  }
  // Runs of 1 to 4 pixels and of 1 to 7 in rows long enough for groups of
  // sixteen runs to follow each other, and to run past a row's end.
  for (const auto& [longest, w] : {std::pair{4u, 203}, {7u, 301}}) {
    uint32_t state = uint32_t(w);
    all.push_back({"runs of 1 to " + std::to_string(longest) + " in rows of " + std::to_string(w), w, 4,
                   Drawing(w, 4, longest, 0x00070301u, state)});
  }
  return all;
}

std::vector<kvd_format::TPath> AllPaths() {
  kvd_format::TPath paths[8];
  const size_t n = kvd_format::Paths(paths, std::size(paths));
  return {paths, paths + n};
}

std::string PathName(kvd_format::TPath path) {
  return std::string(path.sse2 ? "SSE2" : "plain") + (path.avx2 ? " + AVX2" : "") + (path.avx512 ? " + AVX-512" : "");
}

void PutRecord(std::vector<unsigned char>& out, int32_t x, int32_t y, uint32_t color) {
  const int32_t fields[3] = {x, y, static_cast<int32_t>(color)};
  const auto* bytes = reinterpret_cast<const unsigned char*>(fields);
  out.insert(out.end(), bytes, bytes + sizeof fields);
}

// The file of a picture made by the fast encoder, given `piece` pixels at a
// time as the converter gives them.
std::vector<unsigned char> Encoded(kvd_format::TPath path, const Picture& p, size_t piece) {
  std::vector<unsigned char> file;
  PutRecord(file, p.width, p.height, p.pixels[0]);
  std::vector<unsigned char> records;
  TColor current = p.pixels[0];
  for (size_t first = 0; first < p.pixels.size(); first += piece) {
    const size_t n = std::min(piece, p.pixels.size() - first);
    records.assign((n + kvd_format::kEncoderSlack) * sizeof(TKvdRecord), 0xEE);
    const size_t kept =
        kvd_format::EncodePixelsOn(path, p.pixels.data() + first, n, first, p.width, current, records.data());
    file.insert(file.end(), records.begin(), records.begin() + long(kept * sizeof(TKvdRecord)));
  }
  PutRecord(file, 0, p.height, kvd_format::kEndColor);
  return file;
}

// How the decoder gives its pixels: as colours (Read), or as blue, green
// and red bytes (ReadBgr).
enum class Into { kColors, kBgr };
const Into kBothForms[] = {Into::kColors, Into::kBgr};
std::string FormName(Into form) { return form == Into::kColors ? "colours" : "blue, green and red bytes"; }

// Up to `room` pixels from the decoder into `pixels`, as colours, in the
// form asked for: bytes are made colours again. Either way, checks that
// the decoder wrote nothing past the room.
size_t ReadIn(Into form, TKvdDecoder& decoder, TColor* pixels, size_t room) {
  constexpr size_t kPast = 32;
  if (form == Into::kColors) {
    constexpr TColor kUntouched = 0xEEEEEEEE;
    std::vector<TColor> some(room + kPast, kUntouched);
    const size_t n = decoder.Read(some.data(), room);
    EXPECT_TRUE(std::all_of(some.begin() + long(room), some.end(), [](TColor c) { return c == kUntouched; }))
        << "pixels written past the room for " << room;
    std::copy_n(some.begin(), n, pixels);
    return n;
  }
  constexpr unsigned char kUntouched = 0xEE;
  std::vector<unsigned char> bytes(3 * (room + kPast), kUntouched);
  const size_t n = decoder.ReadBgr(bytes.data(), room);
  EXPECT_TRUE(std::all_of(bytes.begin() + long(3 * room), bytes.end(), [](unsigned char b) { return b == kUntouched; }))
      << "bytes written past the room for " << room;
  for (size_t i = 0; i < n; ++i) {
    pixels[i] = TColor{bytes[3 * i + 2]} | TColor{bytes[3 * i + 1]} << 8 | TColor{bytes[3 * i]} << 16;
  }
  return n;
}

// A file decoded by the fast decoder, fed `piece` bytes at a time and read
// `chunk` pixels at a time in the form asked for, as the reference reports
// it.
kvd_reference::TPicture Decoded(kvd_format::TPath path, const std::vector<unsigned char>& file, size_t piece,
                                size_t chunk, const kvd_format::TSystemColors& colors, Into form) {
  kvd_reference::TPicture out;
  TKvdDecoder decoder;
  decoder.SetPath(path);
  decoder.SetSystemColors(colors);
  try {
    std::vector<TColor> pixels;
    std::vector<TColor> some(chunk);
    for (size_t at = 0; at < file.size() || at == 0; at += piece) {
      decoder.Feed(file.data() + at, std::min(piece, file.size() - at));
      if (!decoder.HasHeader()) continue;
      while (!decoder.Complete()) {
        const size_t n = ReadIn(form, decoder, some.data(), chunk);
        pixels.insert(pixels.end(), some.begin(), some.begin() + long(n));
        if (n < chunk) break;
      }
    }
    out.width = decoder.Width();
    out.height = decoder.Height();
    if (!decoder.HasHeader()) {
      out.status = KVD_ERROR_TRUNCATED;
      return out;
    }
    // What is left is decided without more bytes, or the file is cut.
    while (!decoder.Complete()) {
      const size_t n = ReadIn(form, decoder, some.data(), chunk);
      if (n == 0) break;
      pixels.insert(pixels.end(), some.begin(), some.begin() + long(n));
    }
    decoder.Finish();
    out.pixels = std::move(pixels);
  } catch (const kvd_format::EKvdError& e) {
    out.status = e.Status();
    out.width = e.Width();
    out.height = e.Height();
  }
  return out;
}

// Whether the fast decoder gave what the reference gives; says where not.
bool Same(const kvd_reference::TPicture& expected, const kvd_reference::TPicture& got, const std::string& where) {
  if (expected.status == got.status && (expected.status != KVD_OK || expected.pixels == got.pixels)) return true;
  ADD_FAILURE() << where << ": status " << got.status << " (expected " << expected.status << ")"
                << (expected.pixels == got.pixels ? "" : ", other pixels");
  return false;
}

TEST(KvdPaths, EveryPathEncodesAsTheReference) {
  const std::vector<Picture> pictures = Pictures();
  for (const kvd_format::TPath path : AllPaths()) {
    SCOPED_TRACE(PathName(path));
    for (const Picture& p : pictures) {
      const std::vector<unsigned char> expected = kvd_reference::Encode(p.pixels, p.width, p.height);
      for (const size_t piece : {p.pixels.size(), size_t(p.width), size_t(7)}) {
        ASSERT_EQ(expected, Encoded(path, p, piece)) << p.name << ", " << piece << " pixels at a time";
      }
    }
  }
}

TEST(KvdPaths, EveryPathDecodesAsTheReference) {
  const std::vector<Picture> pictures = Pictures();
  const kvd_format::TSystemColors colors;
  for (const kvd_format::TPath path : AllPaths()) {
    for (const Into form : kBothForms) {
      SCOPED_TRACE(PathName(path) + ", into " + FormName(form));
      for (const Picture& p : pictures) {
        const std::vector<unsigned char> file = kvd_reference::Encode(p.pixels, p.width, p.height);
        const kvd_reference::TPicture expected = kvd_reference::Decode(file.data(), file.size());
        ASSERT_EQ(KVD_OK, expected.status);
        ASSERT_EQ(p.pixels, expected.pixels);
        for (const auto& [piece, chunk] : {std::pair{file.size(), p.pixels.size()},
                                           {file.size(), size_t(5)},
                                           {size_t(13), p.pixels.size()},
                                           {size_t(12), size_t(3)},
                                           // Eight whole records and a part
                                           // of one, into room for 29.
                                           {size_t(100), size_t(29)},
                                           // Sixteen and a part, into room
                                           // for 61.
                                           {size_t(200), size_t(61)}}) {
          if (!Same(expected, Decoded(path, file, piece, chunk, colors, form),
                    p.name + ", pieces of " + std::to_string(piece) + ", " + std::to_string(chunk) + " at a time")) {
            return;
          }
        }
      }
    }
  }
}

// Each record of a noisy file changed in turn, as damaged or foreign files
// have them, and every cut of it.
TEST(KvdPaths, EveryPathDecodesDamagedFilesAsTheReference) {
  // A table shorter than the indices used: those past its end are black.
  std::vector<uint32_t> table(40);
  for (size_t i = 0; i < table.size(); ++i) table[i] = uint32_t(i * 0x030507u) | 0xFF000000u;
  const kvd_format::TSystemColors colors(table.data(), table.size());
  struct Damage {
    const char* name;
    void (*apply)(TKvdRecord& record, const TKvdRecord& next, int width, int height, size_t k);
  };
  const Damage damages[] = {
      {"system colour",
       [](TKvdRecord& r, const TKvdRecord&, int, int, size_t k) { r.Color = int32_t(0x80000000u | (k * 7 % 50)); }},
      {"top byte set", [](TKvdRecord& r, const TKvdRecord&, int, int, size_t) { r.Color |= 0x7F000000; }},
      {"at the next record's pixel",
       [](TKvdRecord& r, const TKvdRecord& next, int, int, size_t) { r.X = next.X, r.Y = next.Y; }},
      {"out of order",
       [](TKvdRecord& r, const TKvdRecord& next, int w, int, size_t) {
         r.X = next.X + 1 < w ? next.X + 1 : 0;
         r.Y = next.X + 1 < w ? next.Y : next.Y + 1;
       }},
      {"outside", [](TKvdRecord& r, const TKvdRecord&, int w, int, size_t) { r.X = w; }},
      {"above", [](TKvdRecord& r, const TKvdRecord&, int, int, size_t) { r.Y = -1; }},
  };
  for (const kvd_format::TPath path : AllPaths()) {
    for (const Into form : kBothForms) {
      SCOPED_TRACE(PathName(path) + ", into " + FormName(form));
      for (const int w : {1, 2, 3, 4, 5, 7, 8, 9, 16, 33, 67}) {
        std::vector<TColor> pixels(size_t(w) * 4);
        uint32_t state = uint32_t(w);
        for (TColor& c : pixels) c = (state = state * 1664525u + 1013904223u) >> 8 & 0xFFFFFF;
        const std::vector<unsigned char> good = kvd_reference::Encode(pixels, w, 4);
        const size_t records = good.size() / sizeof(TKvdRecord);
        for (const Damage& damage : damages) {
          for (size_t k = 0; k + 1 < records; ++k) {
            std::vector<unsigned char> file = good;
            TKvdRecord record, next;
            std::memcpy(&record, file.data() + k * sizeof record, sizeof record);
            std::memcpy(&next, file.data() + (k + 1) * sizeof next, sizeof next);
            damage.apply(record, next, w, 4, k);
            std::memcpy(file.data() + k * sizeof record, &record, sizeof record);
            const std::string where =
                std::string(damage.name) + " at record " + std::to_string(k) + " of width " + std::to_string(w);
            const kvd_reference::TPicture expected = kvd_reference::Decode(file.data(), file.size(), colors);
            if (!Same(expected, Decoded(path, file, file.size(), pixels.size(), colors, form), where) ||
                !Same(expected, Decoded(path, file, 13, 5, colors, form), where + ", in pieces")) {
              return;
            }
          }
        }
        for (size_t size = 0; size < good.size(); ++size) {
          const std::vector<unsigned char> cut(good.begin(), good.begin() + long(size));
          const kvd_reference::TPicture expected = kvd_reference::Decode(cut.data(), cut.size(), colors);
          if (!Same(expected, Decoded(path, cut, cut.size() + 1, pixels.size(), colors, form),
                    "cut to " + std::to_string(size) + " bytes, width " + std::to_string(w))) {
            return;
          }
        }
      }
    }
  }
}

// The processor and the build offer the paths they have, the plain one
// always, and the best of them is among them.
TEST(KvdPaths, ThePlainPathIsAlwaysThereAndTheBestIsOneOfThem) {
  const std::vector<kvd_format::TPath> paths = AllPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_FALSE(paths[0].sse2 || paths[0].avx2 || paths[0].avx512);
  const kvd_format::TPath best = kvd_format::BestPath();
  EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [&](kvd_format::TPath p) {
    return p.sse2 == best.sse2 && p.avx2 == best.avx2 && p.avx512 == best.avx512;
  }));
#if defined(__SSE2__)
  EXPECT_TRUE(best.sse2);
#endif
}

// The processor's answers, read from CPUID and the registers the system
// keeps, are those of the compiler's own (slower) check.
TEST(KvdPaths, TheProcessorIsAskedAsTheCompilerAsks) {
  const kvd_processor::TFeatures& has = kvd_processor::Features();
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(has.ssse3, __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(has.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(has.avx512, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vpopcntdq"));
  EXPECT_EQ(kvd_format::BestPath().avx512, has.avx512);
#else
  EXPECT_FALSE(has.ssse3 || has.avx2 || has.avx512);
#endif
}

}  // namespace
