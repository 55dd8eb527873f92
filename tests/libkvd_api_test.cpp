// The library's C API as a program of someone else's uses it: pictures
// encoded row by row and decoded back in every layout, from memory and
// from a stream read in small pieces, scaled, and the errors of damaged
// files and refused sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvd.h"

namespace {

// Builds small pictures, encodes them through the C API and compares the file with records worked
// out separately, then decodes that file again and compares pixels. Make supplies the picture,
// Encode the bytes and Expected the records they must equal. Colour brings a decoded pixel of
// whatever layout back to the form the picture holds. Append and ReadPiece are the stream
// callbacks, and their user pointers refer to objects on the caller's stack that must outlive the
// encoder or decoder. Later tests feed hand-written fields to the decoder and recognizer, without
// the encoder.
struct Picture {
  uint32_t width;
  uint32_t height;
  std::vector<uint32_t> pixels;  // 0x00BBGGRR
};

// The same seed gives the same picture, so a failure repeats. The top three bits of the state pick
// the case: 0 to 2 of 8 repeat the previous pixel, the rest take a new 24-bit colour. The first
// pixel has no previous one, hence the test of i.
Picture Make(uint32_t width, uint32_t height, uint32_t seed) {
  Picture p{width, height, std::vector<uint32_t>(size_t{width} * height)};
  uint32_t state = seed;
  for (size_t i = 0; i < p.pixels.size(); ++i) {
    state = state * 1103515245u + 12345u;
    // Runs of one colour of every length, and changes in between.
    p.pixels[i] = (state >> 29) < 3 && i > 0 ? p.pixels[i - 1] : (state >> 8) & 0x00FFFFFF;
  }
  return p;
}

// The records a scan of the picture meets, written out plainly.
std::vector<unsigned char> Expected(const Picture& p) {
  // The header already carries the first pixel's colour, so the scan starts at pixel 1. The
  // picture must have at least one pixel.
  std::vector<int32_t> fields{int32_t(p.width), int32_t(p.height), int32_t(p.pixels[0])};
  uint32_t current = p.pixels[0];
  for (size_t i = 1; i < p.pixels.size(); ++i) {
    // The index runs through the picture without regard to row ends, so a run goes on into the
    // next row and gives no record there. In a picture 7 wide, a change at index 16 is written as
    // x 2, y 2.
    if (p.pixels[i] == current) continue;
    current = p.pixels[i];
    fields.insert(fields.end(), {int32_t(i % p.width), int32_t(i / p.width), int32_t(current)});
  }
  fields.insert(fields.end(), {0, int32_t(p.height), -1});
  std::vector<unsigned char> bytes(fields.size() * 4);
  std::memcpy(bytes.data(), fields.data(), bytes.size());
  return bytes;
}

// The data is copied out during the call, and 0 reports success to the encoder.
int Append(void* user, const void* data, size_t size) {
  auto* out = static_cast<std::vector<unsigned char>*>(user);
  out->insert(out->end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
  return 0;
}

std::vector<unsigned char> Encode(const Picture& p, uint32_t rows_a_call) {
  std::vector<unsigned char> out;
  kvd_encoder* e = kvd_encoder_new();
  EXPECT_EQ(kvd_encoder_set_stream(e, Append, &out), KVD_OK);
  EXPECT_EQ(kvd_encoder_set_size(e, p.width, p.height), KVD_OK);
  // RGBA with an alpha that must be ignored.
  std::vector<unsigned char> rgba(p.pixels.size() * 4);
  for (size_t i = 0; i < p.pixels.size(); ++i) {
    const uint32_t c = p.pixels[i];
    rgba[4 * i] = c & 0xFF, rgba[4 * i + 1] = (c >> 8) & 0xFF, rgba[4 * i + 2] = (c >> 16) & 0xFF;
    // The alpha differs between neighbours, so an encoder that compared it would break runs of one
    // colour and the file would no longer equal Expected.
    rgba[4 * i + 3] = static_cast<unsigned char>(i);
  }
  for (uint32_t y = 0; y < p.height; y += rows_a_call) {
    // The last call takes what is left: 17 rows in fives go as 5, 5, 5 and 2.
    const uint32_t n = std::min(rows_a_call, p.height - y);
    EXPECT_EQ(kvd_encoder_write_rows(e, rgba.data() + size_t{y} * p.width * 4, p.width * 4, n, KVD_RGBA), KVD_OK);
  }
  EXPECT_EQ(kvd_encoder_finish(e), KVD_OK);
  EXPECT_EQ(kvd_encoder_bytes_written(e), out.size());
  kvd_encoder_free(e);
  return out;
}

struct Stream {
  const std::vector<unsigned char>* bytes;
  size_t at = 0;
  size_t piece;
};

long long ReadPiece(void* user, void* buffer, size_t size) {
  auto* s = static_cast<Stream*>(user);
  // The least of what is asked, the piece and what remains. With pieces of 13, a file of 24 bytes
  // comes as 13, then 11, then 0, which marks the end.
  const size_t n = std::min({size, s->piece, s->bytes->size() - s->at});
  std::memcpy(buffer, s->bytes->data() + s->at, n);
  s->at += n;
  return static_cast<long long>(n);
}

uint32_t Colour(const unsigned char* at, kvd_layout layout) {
  switch (layout) {
    case KVD_RGB:
    case KVD_RGBA:
      return at[0] | at[1] << 8 | at[2] << 16;
    case KVD_BGR:
    case KVD_BGRA:
      return at[2] | at[1] << 8 | at[0] << 16;
    default: {
      uint32_t c;
      // Copied rather than read through a pointer, since padded rows can start at addresses not
      // aligned for a uint32_t. The top byte is compared too, so it must be zero.
      std::memcpy(&c, at, 4);
      return c;
    }
  }
}

TEST(LibkvdApi, EncodesAsTheFormatSaysAndDecodesBackInEveryLayout) {
  const struct { uint32_t width, height; } sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {33, 17}, {70, 3}, {257, 64}};
  for (const auto& size : sizes) {
    const Picture p = Make(size.width, size.height, size.width * 31 + size.height);
    const std::vector<unsigned char> file = Encode(p, 5);
    ASSERT_EQ(file, Expected(p)) << size.width << " x " << size.height;
    for (kvd_layout layout : {KVD_RGB, KVD_BGR, KVD_RGBA, KVD_BGRA, KVD_COLORREF}) {
      for (size_t piece : {size_t{0}, size_t{1}, size_t{13}}) {  // 0: from memory
        kvd_decoder* d = kvd_decoder_new();
        Stream stream{&file, 0, piece};
        if (piece == 0) {
          ASSERT_EQ(kvd_decoder_set_buffer(d, file.data(), file.size()), KVD_OK);
        } else {
          ASSERT_EQ(kvd_decoder_set_stream(d, ReadPiece, &stream), KVD_OK);
        }
        kvd_header h{};
        ASSERT_EQ(kvd_decoder_read_header(d, &h), KVD_OK);
        EXPECT_EQ(uint32_t(h.width), p.width);
        EXPECT_EQ(uint32_t(h.height), p.height);
        EXPECT_EQ(h.color, p.pixels[0]);
        const size_t bytes = kvd_layout_bytes(layout);
        // Three bytes of padding make a decoder that ignores the stride misplace the second row: 7
        // RGB pixels take 21 bytes, but rows lie 24 apart.
        const size_t stride = p.width * bytes + 3;
        std::vector<unsigned char> out(stride * p.height);
        // A row at a time, then the rest at once.
        ASSERT_EQ(kvd_decoder_read_rows(d, out.data(), stride, 1, layout), KVD_OK);
        // For a picture one row high this asks for zero rows at the end of the buffer, which must
        // succeed.
        ASSERT_EQ(kvd_decoder_read_rows(d, out.data() + stride, stride, p.height - 1, layout), KVD_OK);
        EXPECT_EQ(kvd_decoder_rows_done(d), p.height);
        for (size_t i = 0; i < p.pixels.size(); ++i) {
          const unsigned char* at = out.data() + (i / p.width) * stride + (i % p.width) * bytes;
          ASSERT_EQ(Colour(at, layout), p.pixels[i]) << "pixel " << i << " layout " << layout;
          if (bytes == 4 && layout != KVD_COLORREF) {
            ASSERT_EQ(at[3], 255);
          }
        }
        kvd_decoder_free(d);
      }
    }
  }
}

TEST(LibkvdApi, ScaledDecodeAveragesAndKeepsThePictureItsOwnSize) {
  // 4 x 2: left half white, right half black; scaled to 2 x 1.
  Picture p{4, 2, {0xFFFFFF, 0xFFFFFF, 0, 0, 0xFFFFFF, 0xFFFFFF, 0, 0}};
  const std::vector<unsigned char> file = Encode(p, 2);
  kvd_decoder* d = kvd_decoder_new();
  kvd_decoder_set_buffer(d, file.data(), file.size());
  unsigned char out[6] = {};
  // No header is read beforehand, so this call must do it itself. Each output pixel covers a 2 x 2
  // block of one colour, so the averages are exact.
  ASSERT_EQ(kvd_decoder_read_scaled_image(d, 2, 1, KVD_RGB, out, sizeof out), KVD_OK);
  const unsigned char expected[6] = {255, 255, 255, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, expected, 6));
  // Rows are read once: a second decode of the same object is refused.
  EXPECT_EQ(kvd_decoder_read_rows(d, out, sizeof out, 1, KVD_RGB), KVD_ERROR_STATE);
  kvd_decoder_free(d);

  uint32_t w = 0, h = 0;
  // The longer side becomes 256 and the other follows: 15000 * 256 / 20000 = 192.
  kvd_fit(20000, 15000, 256, &w, &h);
  EXPECT_EQ(w, 256u);
  EXPECT_EQ(h, 192u);
  kvd_fit(10, 5, 256, &w, &h);
  EXPECT_EQ(w, 10u);
  EXPECT_EQ(h, 5u);
}

TEST(LibkvdApi, ScaledDecodeOfAHugeHeaderFollowsTheRecords) {
  // 20000 x 15000 of one colour, 24 bytes: a thumbnail without the area.
  const int32_t fields[6] = {20000, 15000, 0x00336699, 0, 15000, -1};
  kvd_decoder* d = kvd_decoder_new();
  kvd_decoder_set_buffer(d, fields, sizeof fields);
  std::vector<uint32_t> out(256 * 192);
  ASSERT_EQ(kvd_decoder_read_scaled_image(d, 256, 192, KVD_COLORREF, out.data(), 256 * 4), KVD_OK);
  for (uint32_t c : out) ASSERT_EQ(c, 0x00336699u);
  kvd_decoder_free(d);
}

TEST(LibkvdApi, ErrorsOfDamagedFilesAndRefusedSizes) {
  // A 3 x 1 picture: colour 0x10, a change to 0x20 at x 1, then the terminator at row 1. Cut to 30
  // of its 36 bytes, it ends halfway through the terminator.
  const int32_t good[9] = {3, 1, 0x10, 1, 0, 0x20, 0, 1, -1};
  const struct {
    const char* name;
    std::vector<int32_t> fields;
    size_t cut;  // bytes kept, or 0 for all
    uint32_t max_side;
    int header_status;
    int rows_status;
  } cases[] = {
      {"empty", {}, 0, 0, KVD_ERROR_TRUNCATED, KVD_ERROR_TRUNCATED},
      {"half a header", {3, 1, 0x10}, 6, 0, KVD_ERROR_TRUNCATED, KVD_ERROR_TRUNCATED},
      {"header only", {3, 1, 0x10}, 0, 0, KVD_OK, KVD_ERROR_TRUNCATED},
      {"cut in a record", {good, good + 9}, 30, 0, KVD_OK, KVD_ERROR_TRUNCATED},
      {"zero width", {0, 5, 0}, 0, 0, KVD_ERROR_SIZE, KVD_ERROR_SIZE},
      {"negative height", {5, -1, 0}, 0, 0, KVD_ERROR_SIZE, KVD_ERROR_SIZE},
      {"above the limit", {100000, 2, 0, 0, 2, -1}, 0, 4096, KVD_ERROR_LIMIT, KVD_ERROR_LIMIT},
      {"whole", {good, good + 9}, 0, 0, KVD_OK, KVD_OK},
  };
  for (const auto& c : cases) {
    const size_t size = c.cut ? c.cut : c.fields.size() * 4;
    kvd_decoder* d = kvd_decoder_new();
    // Even an empty buffer is accepted here; the error comes when the header is read.
    ASSERT_EQ(kvd_decoder_set_buffer(d, c.fields.data(), size), KVD_OK);
    ASSERT_EQ(kvd_decoder_set_limits(d, c.max_side, c.max_side, 0), KVD_OK);
    kvd_header h{};
    EXPECT_EQ(kvd_decoder_read_header(d, &h), c.header_status) << c.name;
    // A refused size is still reported to the caller. The case of width 5 proves it, as h starts
    // out zeroed.
    if (c.header_status == KVD_ERROR_SIZE) {
      EXPECT_EQ(h.width, c.fields[0]) << c.name;
    }
    std::vector<unsigned char> row(3 * 4);
    // After a failed header, reading rows must give the same error again. The row holds 3 pixels,
    // so the picture 100000 wide has to be refused before pixels are written.
    EXPECT_EQ(kvd_decoder_read_rows(d, row.data(), row.size(), 1, KVD_RGBA), c.rows_status) << c.name;
    EXPECT_STRNE(kvd_error_message(c.rows_status), "");
    kvd_decoder_free(d);
  }
  EXPECT_STREQ(kvd_error_message(KVD_ERROR_TRUNCATED), "Read beyond end of file");
  EXPECT_STREQ(kvd_version(), "1.0.0");
}

TEST(LibkvdApi, RecognizesKvdFilesByTheirBytes) {
  // On a little-endian machine the width 19778 is stored as the bytes "BM", the same start as the
  // bitmap below, so those two letters alone must not rule a file out.
  const int32_t one_colour[6] = {19778, 3, 0x123456, 0, 3, -1};
  const int32_t changes[9] = {4, 4, 0x10, 2, 1, 0x20, 0, 4, -1};
  // The terminator names row 5 in a picture 4 high.
  const int32_t wrong_end[9] = {4, 4, 0x10, 2, 1, 0x20, 0, 5, -1};
  const char bmp[] = "BM6\0\0\0\0\0\0\0006\0\0\0(\0\0\0\x10\0\0\0";
  const auto recognize = [](const void* data, size_t size) {
    // The last argument points at the final 12 bytes, one record, so size must be at least 12.
    return kvd_recognize(data, size, size, static_cast<const unsigned char*>(data) + size - 12);
  };
  EXPECT_EQ(recognize(one_colour, sizeof one_colour), KVD_OK);
  EXPECT_EQ(recognize(changes, sizeof changes), KVD_OK);
  EXPECT_EQ(kvd_recognize(changes, 24, 0, nullptr), KVD_OK);  // a stream: the head alone
  EXPECT_EQ(recognize(wrong_end, sizeof wrong_end), KVD_ERROR_NOT_KVD);
  // 37 bytes cannot be a whole number of 12-byte records.
  EXPECT_EQ(kvd_recognize(changes, sizeof changes, sizeof changes + 1, nullptr), KVD_ERROR_NOT_KVD);
  EXPECT_EQ(recognize(bmp, 24), KVD_ERROR_NOT_KVD);
  // 8 bytes are less than a header.
  EXPECT_EQ(kvd_recognize(one_colour, 8, 0, nullptr), KVD_ERROR_NOT_KVD);
}

}  // namespace
