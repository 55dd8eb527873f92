/* libkvd: the KVD image format ("Kovadex Image", .kvd), read and written.
 *
 * The format
 * ----------
 * A KVD file holds a picture losslessly as the list of colour changes that a
 * scan of its pixels meets: rows from top to bottom, each row from left to
 * right, a run of one colour going on from the end of a row into the next.
 * There is no signature, version, palette or other compression.
 *
 * The file is a plain sequence of 12-byte records, nothing before, between
 * or after them. Each record is three 32-bit signed little-endian integers:
 *
 *   offset 0  X      header: width    change: column where it takes effect
 *   offset 4  Y      header: height   change: row of that pixel
 *   offset 8  Color  header: colour of pixel (0, 0)
 *                    change: colour in force from that pixel on
 *
 *   record 0        header (width, height, colour of the top-left pixel)
 *   records 1..n-2  changes, in scan order, each at a later pixel than the
 *                   one before and to a colour other than the one in force
 *   record n-1      terminator (0, height, 0xFFFFFFFF): a change to the
 *                   invalid colour at the first pixel below the picture
 *
 * Colours are 0x00BBGGRR (red in the low byte). A picture of one colour is
 * 24 bytes; in general a file is 12 * (2 + number of colour changes) bytes.
 * Example, 2 x 2, top row red, bottom row blue:
 *
 *   02 00 00 00 02 00 00 00 FF 00 00 00   header
 *   00 00 00 00 01 00 00 00 00 00 FF 00   change at (0, 1) to blue
 *   00 00 00 00 02 00 00 00 FF FF FF FF   terminator
 *
 * Reading, exactly as this library does:
 * - A header whose width or height is below 1 is refused (KVD_ERROR_SIZE).
 * - The decoder reads one record ahead of the pixel it paints, so it needs
 *   the record after the last change inside the picture (the terminator);
 *   records after that are never read. A file that ends before that record
 *   is cut (KVD_ERROR_TRUNCATED).
 * - A record the scan never meets (outside the picture, or at a pixel the
 *   scan has already passed: out of order, or a second record for one
 *   pixel) is never applied: the colour then in force fills the rest of the
 *   picture and no further record is read.
 * - A colour whose top bit is set (0x80000000 and above) names a system
 *   colour by its low byte: the pixel takes entry (Color & 0xFF) of the
 *   decoder's table of system colours (kvd_decoder_set_system_colors), by
 *   default the classic scheme of 31 colours that kvd_system_colors()
 *   gives; an index past the table's end gives black (0). Of any other
 *   colour the top byte is dropped. The encoder never writes either
 *   kind: every colour it writes is 0x00BBGGRR.
 *
 * The library
 * -----------
 * C, the standard library alone: no files, no system calls, no global
 * state. Each object is used by one thread at a time; objects are
 * independent. Every function that can fail returns a kvd_status (KVD_OK
 * is 0) and kvd_error_message() names it.
 *
 *   kvd_decoder* d = kvd_decoder_new();
 *   kvd_decoder_set_buffer(d, bytes, size);      // or _set_stream
 *   kvd_decoder_set_limits(d, 16384, 16384, 0);  // what this caller accepts
 *   kvd_header h;
 *   if (kvd_decoder_read_header(d, &h) == KVD_OK) {
 *     // width x height, or a smaller size: kvd_fit()
 *     kvd_decoder_read_rows(d, pixels, stride, h.height, KVD_RGB);
 *   }
 *   kvd_decoder_free(d);
 */
#ifndef KVD_H
#define KVD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KVD_SHARED_BUILD) && defined(__GNUC__)
#define KVD_API __attribute__((visibility("default")))
#else
#define KVD_API
#endif

#define KVD_VERSION_MAJOR 1
#define KVD_VERSION_MINOR 0
#define KVD_VERSION_PATCH 0

/* What a call came to. */
typedef enum kvd_status {
  KVD_OK = 0,
  KVD_ERROR_ARGUMENT = 1,  /* a null object or buffer, a size or layout out of range */
  KVD_ERROR_STATE = 2,     /* the call does not fit what came before (rows before the header, ...) */
  KVD_ERROR_NO_MEMORY = 3, /* an allocation failed */
  KVD_ERROR_SIZE = 4,      /* the header's width or height is below 1 */
  KVD_ERROR_LIMIT = 5,     /* the picture is larger than the limits set */
  KVD_ERROR_TRUNCATED = 6, /* the file ended before the picture did */
  KVD_ERROR_READ = 7,      /* the read callback failed */
  KVD_ERROR_WRITE = 8,     /* the write callback failed */
  KVD_ERROR_STOPPED = 9,   /* the row callback asked to stop */
  KVD_ERROR_NOT_KVD = 10   /* kvd_recognize: these bytes are not a KVD file */
} kvd_status;

/* How the pixels of a row lie in memory: bytes in this order, one pixel
 * after another. Alpha is 255 on output and ignored on input. */
typedef enum kvd_layout {
  KVD_RGB = 0,     /* 3 bytes: red, green, blue */
  KVD_BGR = 1,     /* 3 bytes: blue, green, red (a BMP's, Windows' DIBs) */
  KVD_RGBA = 2,    /* 4 bytes: red, green, blue, alpha */
  KVD_BGRA = 3,    /* 4 bytes: blue, green, red, alpha (also Qt's RGB32, Cairo's) */
  KVD_COLORREF = 4 /* one uint32_t 0x00BBGGRR in the machine's byte order */
} kvd_layout;

/* The header record, as the file has it. */
typedef struct kvd_header {
  int32_t width;
  int32_t height;
  uint32_t color; /* of pixel (0, 0), 0x00BBGGRR once decoded */
} kvd_header;

/* Reads up to `size` bytes into `buffer`: returns how many (0 at the end
 * of the file), or -1 on a failure. */
typedef long long (*kvd_read_fn)(void* user, void* buffer, size_t size);
/* Writes all `size` bytes: returns 0, or nonzero on a failure. */
typedef int (*kvd_write_fn)(void* user, const void* data, size_t size);
/* Takes one row of a scaled picture, `row` counting from the top, its
 * pixels in the layout asked for, valid during the call. Returns 0 to go
 * on, nonzero to stop (the decode then returns KVD_ERROR_STOPPED). */
typedef int (*kvd_row_fn)(void* user, uint32_t row, const void* pixels);

/* The library's version, "1.0.0". */
KVD_API const char* kvd_version(void);
/* A sentence for a status, in English, never NULL. */
KVD_API const char* kvd_error_message(int status);
/* The default table of system colours, and its length. */
KVD_API const uint32_t* kvd_system_colors(size_t* count);
/* Bytes a pixel takes in a layout, or 0 for no such layout. */
KVD_API size_t kvd_layout_bytes(kvd_layout layout);

/* The size a picture of width x height takes when it must fit a square of
 * max_side a side: the aspect kept, each side rounded and at least 1, never
 * larger than the picture itself. */
KVD_API void kvd_fit(uint32_t width, uint32_t height, uint32_t max_side, uint32_t* out_width, uint32_t* out_height);

/* Whether bytes are a KVD file, without decoding it: `head` holds the
 * file's first bytes (at least 12; 24 or more lets the second record be
 * checked too), `file_size` is the file's size or 0 when it is not known,
 * `last` the file's last 12 bytes or NULL when they are not known. A file
 * is taken when its header is plausible (width and height at least 1, a
 * colour of 0x00BBGGRR), its second record is the terminator or a change
 * inside the picture, and, where known, its size is a multiple of 12 and
 * its last record the terminator for the header's height. Returns KVD_OK or
 * KVD_ERROR_NOT_KVD. */
KVD_API int kvd_recognize(const void* head, size_t head_size, uint64_t file_size, const void* last);

/* ---------------------------------------------------------------- decoding */

typedef struct kvd_decoder kvd_decoder;

/* A new decoder, or NULL when there is no memory. */
KVD_API kvd_decoder* kvd_decoder_new(void);
KVD_API void kvd_decoder_free(kvd_decoder* decoder);

/* The file, whole in memory (not copied: it must stay while the decoder
 * reads it), or through a read callback. One of them, before the header. */
KVD_API int kvd_decoder_set_buffer(kvd_decoder* decoder, const void* data, size_t size);
KVD_API int kvd_decoder_set_stream(kvd_decoder* decoder, kvd_read_fn read, void* user);

/* The largest picture this caller accepts: each side, and the pixels in
 * all (0: no limit of that kind). Checked by kvd_decoder_read_header,
 * before anything is allocated. By default only the format's own range
 * (2^31 - 1 a side) applies. */
KVD_API int kvd_decoder_set_limits(kvd_decoder* decoder, uint32_t max_width, uint32_t max_height, uint64_t max_pixels);

/* The system colours a colour with its top bit set names (see above):
 * `count` entries 0x00BBGGRR (at most 256), copied. By default
 * kvd_system_colors(). */
KVD_API int kvd_decoder_set_system_colors(kvd_decoder* decoder, const uint32_t* colors, size_t count);

/* Reads and checks the header. `header` is filled with what the file says
 * even when the size is refused (KVD_ERROR_SIZE, KVD_ERROR_LIMIT), so that
 * the caller can name it. */
KVD_API int kvd_decoder_read_header(kvd_decoder* decoder, kvd_header* header);

/* The next `rows` rows of the picture at its own size, in order, into
 * `out`, each row `stride` bytes after the one before (at least the width
 * times the layout's bytes). Reads the header first if that was not done.
 * Memory: nothing that grows with the picture. */
KVD_API int kvd_decoder_read_rows(kvd_decoder* decoder, void* out, size_t stride, uint32_t rows, kvd_layout layout);
/* Rows decoded so far. */
KVD_API uint32_t kvd_decoder_rows_done(const kvd_decoder* decoder);

/* The whole picture scaled to out_width x out_height (each clamped to 1 ..
 * the picture's own), every output pixel the rounded average of the source
 * pixels it covers, rows handed to `sink` in order. Time follows the file's
 * records and the output's size, never the picture's area; memory about 70
 * bytes an output column. Only before any rows were read. */
KVD_API int kvd_decoder_read_scaled(kvd_decoder* decoder, uint32_t out_width, uint32_t out_height, kvd_layout layout,
                                    kvd_row_fn sink, void* user);
/* The same into one buffer of out_height rows, `stride` bytes apart. */
KVD_API int kvd_decoder_read_scaled_image(kvd_decoder* decoder, uint32_t out_width, uint32_t out_height,
                                          kvd_layout layout, void* out, size_t stride);

/* ---------------------------------------------------------------- encoding */

typedef struct kvd_encoder kvd_encoder;

/* A new encoder, or NULL when there is no memory. */
KVD_API kvd_encoder* kvd_encoder_new(void);
KVD_API void kvd_encoder_free(kvd_encoder* encoder);

/* Where the file's bytes go, and the picture's size (each side 1 to
 * 2^31 - 1): before the first row. */
KVD_API int kvd_encoder_set_stream(kvd_encoder* encoder, kvd_write_fn write, void* user);
KVD_API int kvd_encoder_set_size(kvd_encoder* encoder, uint32_t width, uint32_t height);

/* The next `rows` rows, in order, `stride` bytes apart; alpha is ignored.
 * Bytes go to the write callback in pieces as they are made. */
KVD_API int kvd_encoder_write_rows(kvd_encoder* encoder, const void* pixels, size_t stride, uint32_t rows,
                                   kvd_layout layout);
/* After the last row: writes the terminator and what is left. Fails with
 * KVD_ERROR_STATE when rows are missing. */
KVD_API int kvd_encoder_finish(kvd_encoder* encoder);
/* Bytes handed to the write callback so far. */
KVD_API uint64_t kvd_encoder_bytes_written(const kvd_encoder* encoder);

#ifdef __cplusplus
}
#endif

#endif /* KVD_H */
