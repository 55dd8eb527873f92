/* A program of someone else's on libkvd: C, the installed header alone,
 * built with `pkg-config --cflags --libs kvd`. Encodes rows, decodes them
 * back whole and scaled, and reads the failures of a cut file, a zero size
 * and a size above its limit. Prints what failed and ends with 1, else 0. */
#include <kvd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Makes a 37 x 11 picture from three colour formulas, encodes it through a write callback into
   memory, then puts those bytes through the decoder by callback, by buffer and scaled down. The
   formulas serve twice, to fill the source rows and to judge the decoded pixels, so no reference
   file is needed. The encoded bytes in `file` feed every later step and are freed only at the end.
   A failed check is counted and the run goes on; the count decides the exit code. */
#define WIDTH 37
#define HEIGHT 11

static int failures = 0;

/* The do-while makes it a single statement, so it can stand as the body of a loop without braces.
   The condition is evaluated once, which matters because most conditions are the library calls
   under test. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Bytes written, in one growing buffer. */
struct sink {
  unsigned char* data;
  size_t size;
};

/* The old pointer is replaced only after realloc succeeds, so on failure the sink still owns what
   it had and the nonzero result reports the error. The first call passes NULL, which realloc
   treats as malloc. */
static int put(void* user, const void* data, size_t size) {
  struct sink* s = (struct sink*)user;
  unsigned char* grown = (unsigned char*)realloc(s->data, s->size + size);
  if (!grown) return 1;
  memcpy(grown + s->size, data, size);
  s->data = grown;
  s->size += size;
  return 0;
}

/* The file read back through a callback, 5 bytes at a time. */
struct source {
  const unsigned char* data;
  size_t size;
  size_t at;
};

/* Short reads make the decoder ask repeatedly and join pieces that never match a 12-byte record.
   `at` never passes `size`, so the subtraction can't wrap, and at the end the result is 0. */
static long long take(void* user, void* buffer, size_t size) {
  struct source* s = (struct source*)user;
  size_t n = s->size - s->at;
  if (n > size) n = size;
  if (n > 5) n = 5;
  memcpy(buffer, s->data + s->at, n);
  s->at += n;
  return (long long)n;
}

/* Constant up to column 17, then different in each neighbouring pixel, so both long runs and
   single-pixel changes get encoded. */
static unsigned char red(int x, int y) { return (unsigned char)(x < WIDTH / 2 ? 200 : (x * 7 + y) % 256); }
static unsigned char green(int x, int y) { return (unsigned char)(y < 4 ? 10 : x % 3 * 100); }
static unsigned char blue(int x, int y) { return (unsigned char)((x / 4 + y) % 2 * 255); }

/* Returns the first status that isn't KVD_OK, from the header or from a row. The caller's header
   is passed straight to the library, so it can be examined after a failure too. */
static int decode_status(const unsigned char* data, size_t size, uint32_t max_side, kvd_header* header) {
  kvd_decoder* d = kvd_decoder_new();
  unsigned char row[WIDTH * 3];
  int status;
  CHECK(d != NULL);
  CHECK(kvd_decoder_set_buffer(d, data, size) == KVD_OK);
  CHECK(kvd_decoder_set_limits(d, max_side, max_side, 0) == KVD_OK);
  status = kvd_decoder_read_header(d, header);
  if (status == KVD_OK) {
    uint32_t y;
    for (y = 0; y < (uint32_t)header->height && status == KVD_OK; ++y) {
      /* Each row overwrites the one before, since only the status matters here. */
      status = kvd_decoder_read_rows(d, row, sizeof row, 1, KVD_RGB);
    }
  }
  kvd_decoder_free(d);
  return status;
}

int main(void) {
  static unsigned char rgb[HEIGHT][WIDTH * 3];
  static unsigned char back[HEIGHT][WIDTH * 4];
  struct sink file = {NULL, 0};
  kvd_encoder* e = kvd_encoder_new();
  kvd_decoder* d;
  kvd_header header;
  int x, y;
  char text[128];

  CHECK(strcmp(kvd_version(), "1.0.0") == 0);
  for (y = 0; y < HEIGHT; ++y) {
    for (x = 0; x < WIDTH; ++x) {
      rgb[y][x * 3] = red(x, y);
      rgb[y][x * 3 + 1] = green(x, y);
      rgb[y][x * 3 + 2] = blue(x, y);
    }
  }

  /* Encoded in two calls of rows. */
  CHECK(e != NULL);
  CHECK(kvd_encoder_set_stream(e, put, &file) == KVD_OK);
  CHECK(kvd_encoder_set_size(e, WIDTH, HEIGHT) == KVD_OK);
  CHECK(kvd_encoder_write_rows(e, rgb, sizeof rgb[0], 4, KVD_RGB) == KVD_OK);
  CHECK(kvd_encoder_finish(e) == KVD_ERROR_STATE); /* rows are missing */
  /* Continues at row 4 with the remaining 7 rows: the refused finish above must leave the encoder
     usable. */
  CHECK(kvd_encoder_write_rows(e, rgb[4], sizeof rgb[0], HEIGHT - 4, KVD_RGB) == KVD_OK);
  CHECK(kvd_encoder_finish(e) == KVD_OK);
  CHECK(kvd_encoder_bytes_written(e) == file.size);
  kvd_encoder_free(e);
  CHECK(file.size % 12 == 0 && file.size >= 24);
  CHECK(kvd_recognize(file.data, file.size, file.size, file.data + file.size - 12) == KVD_OK);

  /* Decoded back through a read callback, as BGRA. */
  {
    struct source in = {NULL, 0, 0};
    in.data = file.data;
    in.size = file.size;
    d = kvd_decoder_new();
    CHECK(kvd_decoder_set_stream(d, take, &in) == KVD_OK);
    CHECK(kvd_decoder_read_header(d, &header) == KVD_OK);
    CHECK(header.width == WIDTH && header.height == HEIGHT);
    CHECK(kvd_decoder_read_rows(d, back, sizeof back[0], HEIGHT, KVD_BGRA) == KVD_OK);
    CHECK(kvd_decoder_rows_done(d) == HEIGHT);
    kvd_decoder_free(d);
    for (y = 0; y < HEIGHT; ++y) {
      for (x = 0; x < WIDTH; ++x) {
        /* The source had no alpha, so the decoder has to supply 255 as the fourth byte. */
        const unsigned char* p = back[y] + x * 4;
        CHECK(p[0] == blue(x, y) && p[1] == green(x, y) && p[2] == red(x, y) && p[3] == 255);
      }
    }
  }

  /* Scaled to 5 x 2: each pixel the rounded average of those it covers. */
  {
    unsigned char small[2][5 * 3];
    int c, r, k;
    d = kvd_decoder_new();
    CHECK(kvd_decoder_set_buffer(d, file.data, file.size) == KVD_OK);
    CHECK(kvd_decoder_read_scaled_image(d, 5, 2, KVD_RGB, small, sizeof small[0]) == KVD_OK);
    kvd_decoder_free(d);
    for (r = 0; r < 2; ++r) {
      for (c = 0; c < 5; ++c) {
        unsigned long sums[3] = {0, 0, 0}, n = 0;
        for (y = 0; y < HEIGHT; ++y) {
          for (x = 0; x < WIDTH; ++x) {
            /* Integer division assigns each source pixel to one cell: rows 0 to 5 go to r = 0 and
               6 to 10 to r = 1, while the columns split 8, 7, 8, 7, 7. */
            if (y * 2 / HEIGHT != r || x * 5 / WIDTH != c) continue;
            for (k = 0; k < 3; ++k) sums[k] += rgb[y][x * 3 + k];
            ++n;
          }
        }
        /* Adding n / 2 rounds to nearest. Green in the first cell sums to 1720 over 48 pixels:
           (1720 + 24) / 48 gives 36, where plain division would give 35. */
        for (k = 0; k < 3; ++k) CHECK(small[r][c * 3 + k] == (sums[k] + n / 2) / n);
      }
    }
  }

  /* A cut file, a zero size, a size above the limit. */
  CHECK(decode_status(file.data, file.size - 12, 0, &header) == KVD_ERROR_TRUNCATED);
  /* Seven bytes are less than one 12-byte record, so not even the header can be read. */
  CHECK(decode_status(file.data, 7, 0, &header) == KVD_ERROR_TRUNCATED);
  CHECK(strcmp(kvd_error_message(KVD_ERROR_TRUNCATED), "Read beyond end of file") == 0);
  {
    unsigned char zero[24];
    memcpy(zero, file.data, sizeof zero);
    memset(zero, 0, 4); /* width 0 */
    CHECK(decode_status(zero, sizeof zero, 0, &header) == KVD_ERROR_SIZE);
    /* The refused header is still filled in, which lets the message below name the size. */
    CHECK(header.width == 0 && header.height == HEIGHT);
    kvd_describe_error(KVD_ERROR_SIZE, &header, text, sizeof text);
    CHECK(strcmp(text, "KVD image size 0 x 11 is not supported") == 0);
  }
  CHECK(decode_status(file.data, file.size, WIDTH - 1, &header) == KVD_ERROR_LIMIT);
  CHECK(header.width == WIDTH);
  kvd_describe_error(KVD_ERROR_LIMIT, &header, text, sizeof text);
  CHECK(strcmp(text, "KVD image size 37 x 11 is not supported") == 0);
  /* The limit is inclusive: 36 refuses this width, 37 accepts it. */
  CHECK(decode_status(file.data, file.size, WIDTH, &header) == KVD_OK);

  free(file.data);
  if (failures) return 1;
  printf("libkvd %s: all checks passed\n", kvd_version());
  return 0;
}
