// What the BMP tests share: little-endian fields of a file in a string,
// pictures compared, files built byte by byte, loads that fail.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/sysutils.h"
#include "test_support.h"

namespace bmp_test {

namespace fs = std::filesystem;

inline const std::string kSuiteDir = std::string(KVD_TEST_DATA) + "/bmpsuite";

using test::ColorText;
using test::ListDir;
using test::ReadFile;
using test::SamePixels;
using test::TempDir;
using test::WriteFile;

inline uint32_t GetU32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(bytes.at(at + i))} << (8 * i);
  return v;
}
inline uint16_t GetU16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes.at(at)) | static_cast<unsigned char>(bytes.at(at + 1))
                                                                              << 8);
}
inline void PutU16(std::string& bytes, size_t at, uint32_t v) {
  bytes.at(at) = static_cast<char>(v & 0xFF);
  bytes.at(at + 1) = static_cast<char>((v >> 8) & 0xFF);
}
inline void PutU32(std::string& bytes, size_t at, uint32_t v) {
  PutU16(bytes, at, v & 0xFFFF);
  PutU16(bytes, at + 2, v >> 16);
}
inline void AppendU16(std::string& bytes, uint32_t v) {
  bytes.append(2, '\0');
  PutU16(bytes, bytes.size() - 2, v);
}
inline void AppendU32(std::string& bytes, uint32_t v) {
  bytes.append(4, '\0');
  PutU32(bytes, bytes.size() - 4, v);
}

constexpr TColor Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

// The outcome of a load: the exception's kind and message, or an empty kind
// for a picture.
struct LoadOutcome {
  std::string kind;
  std::string message;
};

// A bitmap reads its rows from the file as they are needed: a load here
// takes them all into memory too, so that damage anywhere in the file shows.
inline LoadOutcome TryLoad(TBitmap& bitmap, const std::string& path) {
  try {
    bitmap.LoadFromFile(path);
    bitmap.Pixels();
    return {};
  } catch (const Exception& e) {
    return {e.ClassName(), e.Message()};
  }
}

// The file's picture read at any position, as each thread of the encoder
// reads it, holds the expected pixels: a reader is asked for the whole
// picture, each row, stretches across rows and, in small pictures, each
// pixel alone. Run-length pictures have no reader: they are read in order
// only.
inline ::testing::AssertionResult ReadsTheSameAnywhere(const std::string& path, const std::vector<TColor>& expected) {
  TBitmap bitmap;
  bitmap.LoadFromFile(path);
  std::unique_ptr<TPixelReader> reader = bitmap.NewReader();
  if (!reader) return ::testing::AssertionSuccess();
  const uint64_t total = bitmap.PixelTotal();
  const size_t row = static_cast<size_t>(bitmap.Width());
  std::vector<std::pair<uint64_t, size_t>> ranges{{0, static_cast<size_t>(total)}};
  for (uint64_t first = 0; first < total; first += row) ranges.emplace_back(first, row);
  for (uint64_t first = row / 2 + 1; first + 2 * row <= total; first += row) ranges.emplace_back(first, 2 * row);
  if (total <= 4096) {
    for (uint64_t first = 0; first < total; ++first) ranges.emplace_back(first, 1);
  }
  std::vector<TColor> got;
  for (const auto& [first, count] : ranges) {
    got.assign(count, 0x12345678);
    reader->ReadAt(first, count, got.data());
    for (size_t i = 0; i < count; ++i) {
      if (got[i] != expected[first + i]) {
        return ::testing::AssertionFailure()
               << "reading " << count << " pixels from pixel " << first << ", pixel " << first + i << " is "
               << ColorText(got[i]) << ", expected " << ColorText(expected[first + i]);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// A binary PPM (P6, maxval 255) as COLORREF pixels, top row first.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<TColor> pixels;
};

inline Picture ReadPpm(const std::string& path) {
  std::string data = ReadFile(path);
  size_t pos = 0;
  auto next_token = [&]() {
    for (;;) {
      while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
      if (pos < data.size() && data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    size_t start = pos;
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    return data.substr(start, pos - start);
  };
  Picture picture;
  if (next_token() != "P6") throw std::runtime_error("not a P6 file: " + path);
  picture.width = std::stoi(next_token());
  picture.height = std::stoi(next_token());
  if (next_token() != "255") throw std::runtime_error("maxval is not 255: " + path);
  ++pos;  // the single blank after maxval
  size_t count = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
  if (data.size() - pos < 3 * count) throw std::runtime_error("short PPM: " + path);
  for (size_t i = 0; i < count; ++i, pos += 3) {
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[pos + k])); };
    picture.pixels.push_back(Rgb(byte(0), byte(1), byte(2)));
  }
  return picture;
}

// ------------------------------------------------------- BMP files built here

// The parts of a BMP file; Bytes() lays them out. The pixel offset is
// worked out unless given. The setters allow one-line descriptions:
// BmpBuild().Size(3, 2).Bits(8).Palette(...).Pixels(...).
struct BmpBuild {
  BmpBuild& HeaderSize(uint32_t v) {
    header_size = v;
    return *this;
  }
  BmpBuild& Size(int32_t w, int32_t h) {
    width = w;
    height = h;
    return *this;
  }
  BmpBuild& Bits(uint16_t v) {
    bits = v;
    return *this;
  }
  BmpBuild& Compression(uint32_t v) {
    compression = v;
    return *this;
  }
  BmpBuild& ColorsUsed(uint32_t v) {
    colors_used = v;
    return *this;
  }
  BmpBuild& Masks(std::vector<uint32_t> v) {
    masks = std::move(v);
    return *this;
  }
  BmpBuild& Entries(std::string v) {
    palette = std::move(v);
    return *this;
  }
  BmpBuild& Pixels(std::string v) {
    pixels = std::move(v);
    return *this;
  }

  uint32_t header_size = 40;
  int32_t width = 1;
  int32_t height = 1;
  uint16_t planes = 1;
  uint16_t bits = 24;
  uint32_t compression = 0;
  uint32_t colors_used = 0;
  std::vector<uint32_t> masks;  // inside a header of 52 bytes or more, else after it
  std::string palette;          // raw entries
  std::string pixels;           // raw pixel data
  std::optional<uint32_t> pixel_offset;

  std::string Bytes() const {
    std::string info;
    AppendU32(info, header_size);
    if (header_size == 12) {
      AppendU16(info, static_cast<uint32_t>(width));
      AppendU16(info, static_cast<uint32_t>(height));
      AppendU16(info, planes);
      AppendU16(info, bits);
    } else {
      AppendU32(info, static_cast<uint32_t>(width));
      AppendU32(info, static_cast<uint32_t>(height));
      AppendU16(info, planes);
      AppendU16(info, bits);
      AppendU32(info, compression);
      AppendU32(info, static_cast<uint32_t>(pixels.size()));
      AppendU32(info, 2835);
      AppendU32(info, 2835);
      AppendU32(info, colors_used);
      AppendU32(info, 0);
      size_t in_header = header_size >= 56 ? 4 : header_size >= 52 ? 3 : 0;
      for (size_t i = 0; i < in_header; ++i) AppendU32(info, i < masks.size() ? masks[i] : 0);
      info.resize(std::max<size_t>(info.size(), header_size), '\0');
      if (header_size == 40) {
        for (uint32_t mask : masks) AppendU32(info, mask);
      }
    }
    std::string file = "BM";
    uint32_t offset = pixel_offset.value_or(static_cast<uint32_t>(14 + info.size() + palette.size()));
    AppendU32(file, static_cast<uint32_t>(14 + info.size() + palette.size() + pixels.size()));
    AppendU32(file, 0);
    AppendU32(file, offset);
    return file + info + palette + pixels;
  }
};

// Rows of raw bytes, each padded to a multiple of 4 bytes, in the order given.
inline std::string PadRows(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& row : rows) {
    out += row;
    out.append((4 - row.size() % 4) % 4, '\0');
  }
  return out;
}

// A palette of `count` 4-byte entries; entry i holds TestColor(i).
inline TColor TestColor(uint32_t i) { return Rgb(i, 255 - i, (i * 37 + 11) & 0xFF); }

inline std::string Palette(uint32_t count, uint32_t entry_size = 4) {
  std::string out;
  for (uint32_t i = 0; i < count; ++i) {
    TColor c = TestColor(i);
    out += static_cast<char>(c >> 16);
    out += static_cast<char>((c >> 8) & 0xFF);
    out += static_cast<char>(c & 0xFF);
    if (entry_size == 4) out += '\0';
  }
  return out;
}

// A fixture with a temporary folder, for tests that load built files.

}  // namespace bmp_test
