// The C API of kvd.h over the codec's decoder, scaled decoder and encoder.
// Nothing raised inside crosses the C boundary: every entry point turns a
// failure into its kvd_status.
#include "kvd.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "libkvd/kvd_format.h"
#include "libkvd/kvd_thumbnail.h"

namespace {

// What is read from a stream at a time, and gathered before a write.
constexpr size_t kPieceBytes = 256 * 1024;
// Sides are stored in the file as signed 32-bit numbers. The encoder refuses a larger side, while
// the fitting and scaling calls clamp to this before casting to int, so that no size turns
// negative.
constexpr uint32_t kMaxSide = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// The row callback asked to stop.
struct Stopped {};

// Runs `work`, turning what it raises into a status.
template <typename Work>
int Guarded(Work&& work) {
  // The named handlers must stay ahead of the catch-all, which reports whatever else is raised as
  // KVD_ERROR_STATE. Callback code written in C has no exceptions, so Stopped is raised by the
  // lambda around the callback and ends here.
  try {
    return work();
  } catch (const Stopped&) {
    return KVD_ERROR_STOPPED;
  } catch (const std::bad_alloc&) {
    return KVD_ERROR_NO_MEMORY;
  } catch (const kvd_format::EKvdError& e) {
    return e.Status();
  } catch (...) {
    return KVD_ERROR_STATE;
  }
}

// Copies instead of casting the pointer, since records may start at any address in a caller's
// buffer. The four bytes are taken in the machine's own order.
uint32_t Field(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// One colour 0x00BBGGRR into a layout's bytes.
void PutPixel(unsigned char* out, uint32_t color, kvd_layout layout) {
  // The casts keep the low eight bits of each shift: 0x00112233 gives r 0x33, g 0x22 and b 0x11.
  const auto r = static_cast<unsigned char>(color);
  const auto g = static_cast<unsigned char>(color >> 8);
  const auto b = static_cast<unsigned char>(color >> 16);
  switch (layout) {
    case KVD_RGB:
      out[0] = r, out[1] = g, out[2] = b;
      break;
    case KVD_BGR:
      out[0] = b, out[1] = g, out[2] = r;
      break;
    case KVD_RGBA:
      out[0] = r, out[1] = g, out[2] = b, out[3] = 255;
      break;
    case KVD_BGRA:
      out[0] = b, out[1] = g, out[2] = r, out[3] = 255;
      break;
    case KVD_COLORREF:
      std::memcpy(out, &color, 4);
      break;
  }
}

void PutRow(unsigned char* out, const uint32_t* colors, size_t count, kvd_layout layout) {
  // This layout is the decoder's own pixel format, so a whole row is copied at once.
  if (layout == KVD_COLORREF) {
    std::memcpy(out, colors, count * 4);
    return;
  }
  const size_t step = kvd_layout_bytes(layout);
  for (size_t x = 0; x < count; ++x) PutPixel(out + x * step, colors[x], layout);
}

// The inverse of PutPixel. A fourth byte, alpha or otherwise, is dropped, so the result has its
// top byte zero.
uint32_t TakePixel(const unsigned char* in, kvd_layout layout) {
  switch (layout) {
    case KVD_RGB:
    case KVD_RGBA:
      return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16;
    case KVD_BGR:
    case KVD_BGRA:
      return uint32_t{in[2]} | uint32_t{in[1]} << 8 | uint32_t{in[0]} << 16;
    case KVD_COLORREF:
      // Without the mask, whatever the caller left in the top byte would count as part of the
      // colour and end up in the records.
      return Field(in) & 0x00FFFFFF;
  }
  // Not reached from the encoder, which turns down unknown layouts before it takes a pixel.
  return 0;
}

// Needed because a C caller can pass any integer as the enum; kvd_layout_bytes answers 0 for those
// it does not list.
bool LayoutKnown(kvd_layout layout) { return kvd_layout_bytes(layout) != 0; }

}  // namespace

// One pass over one input: the input is set, the header read, then the picture is taken either row
// by row or scaled, never both, since the bytes cannot be read again. A caller's buffer is not
// copied and must outlive the reading.
struct kvd_decoder {
  // The input: a buffer, or a stream read a piece at a time.
  const unsigned char* buffer = nullptr;
  size_t buffer_size = 0;
  kvd_read_fn read = nullptr;
  void* user = nullptr;
  bool has_input = false;
  // Set once the buffer has been handed out or the stream has returned 0. From then on NextPiece
  // gives empty pieces and does not call the stream again.
  bool input_done = false;
  std::vector<unsigned char> piece;

  // Zero in any of the three limits means no limit.
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint64_t max_pixels = 0;
  std::vector<uint32_t> system_colors;  // the caller's, or none for the default
  kvd_format::TSystemColors colors;

  unsigned char header_bytes[12] = {};
  size_t header_got = 0;
  // Holds the verdict once there is one, and every later ReadHeader returns it unchanged. The
  // setters for limits and colours refuse from then on, as their values have been used.
  int header_status = -1;  // not read yet
  kvd_header header = {};

  bool reading_rows = false;
  bool scaled_done = false;
  TKvdDecoder rows;
  uint32_t rows_done = 0;
  std::vector<uint32_t> row;

  // The next bytes of the input, or none at its end; KVD_ERROR_READ when
  // the stream fails.
  int NextPiece(const unsigned char*& data, size_t& size) {
    data = nullptr;
    size = 0;
    if (input_done) return KVD_OK;
    // The buffer goes out whole as a single piece, so one call is enough to reach its end. An
    // empty one gives size 0, which callers treat as the end of the input.
    if (buffer) {
      data = buffer;
      size = buffer_size;
      input_done = true;
      return KVD_OK;
    }
    if (piece.empty()) piece.resize(kPieceBytes);
    const long long got = read(user, piece.data(), piece.size());
    // The sign is tested first, because a negative count cast to unsigned would be huge. A count
    // above the piece's size is taken as a failure too, before anything reads past the vector.
    if (got < 0 || static_cast<unsigned long long>(got) > piece.size()) return KVD_ERROR_READ;
    if (got == 0) input_done = true;
    data = piece.data();
    size = static_cast<size_t>(got);
    return KVD_OK;
  }

  // The bytes after the header that came with it, for the first feed.
  const unsigned char* rest = nullptr;
  size_t rest_size = 0;

  int ReadHeader() {
    if (header_status >= 0) return header_status;
    if (!has_input) return KVD_ERROR_STATE;
    // A stream may return fewer than 12 bytes at a time. If it gives 5 and then 20, the first
    // round takes 5 and the second 7, leaving 13 in `rest`.
    while (header_got < sizeof header_bytes) {
      const unsigned char* data;
      size_t size;
      // A read failure is returned but not stored in header_status, so a later call asks the
      // stream again and goes on from header_got.
      if (const int status = NextPiece(data, size)) return status;
      if (size == 0) return header_status = KVD_ERROR_TRUNCATED;
      const size_t take = std::min(size, sizeof header_bytes - header_got);
      std::memcpy(header_bytes + header_got, data, take);
      header_got += take;
      rest = data + take;
      rest_size = size - take;
    }
    header.width = static_cast<int32_t>(Field(header_bytes));
    header.height = static_cast<int32_t>(Field(header_bytes + 4));
    header.color = Field(header_bytes + 8);
    const TKvdRecord record{header.width, header.height, static_cast<int32_t>(header.color)};
    if (const kvd_status status = kvd_format::HeaderStatus(record)) return header_status = status;
    const auto width = static_cast<uint32_t>(header.width);
    const auto height = static_cast<uint32_t>(header.height);
    // The product is formed in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and slip under
    // max_pixels.
    if ((max_width && width > max_width) || (max_height && height > max_height) ||
        (max_pixels && uint64_t{width} * height > max_pixels)) {
      return header_status = KVD_ERROR_LIMIT;
    }
    // The caller sees the painted colour, while header_bytes keeps the file's own value, which is
    // what the decoders are fed. They are given the same colour table and do their own painting.
    header.color = colors.Paint(header.color);
    rows.SetSystemColors(colors);
    return header_status = KVD_OK;
  }

  // Feeds a decoder the header and what came after it, then piece after
  // piece while `wants_more` says so.
  template <typename Decoder, typename WantsMore>
  int FeedUntil(Decoder& decoder, bool first, WantsMore wants_more) {
    // ReadHeader has already taken these bytes from the input, so the decoder must get them from
    // here before any new piece.
    if (first) {
      decoder.Feed(header_bytes, sizeof header_bytes);
      if (rest_size) decoder.Feed(rest, rest_size);
      // Cleared so that the same bytes are not fed twice.
      rest_size = 0;
      // Asked before more input is fetched: a small picture may be complete already, and fetching
      // at the end of the input would report it as truncated.
      if (!wants_more()) return KVD_OK;
    }
    while (true) {
      const unsigned char* data;
      size_t size;
      if (const int status = NextPiece(data, size)) return status;
      // The input ended while the decoder still wanted bytes.
      if (size == 0) return KVD_ERROR_TRUNCATED;
      decoder.Feed(data, size);
      if (!wants_more()) return KVD_OK;
    }
  }
};

// Each row is converted into `row`, encoded into `records` and gathered in `out`, which goes to
// the callback in large pieces. Stream and size come first, in either order, then exactly `height`
// rows, then the finish.
struct kvd_encoder {
  kvd_write_fn write = nullptr;
  void* user = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rows_done = 0;
  bool finished = false;
  // Once set it stays set, and further rows and the finish are refused, since it is unknown how
  // much of the failed piece reached the output.
  bool failed = false;
  uint64_t written = 0;
  // Starts as the first pixel's colour, which the header carries, and is passed to EncodePixels
  // with every row.
  TColor current = 0;
  std::vector<uint32_t> row;
  std::vector<unsigned char> records;
  std::vector<unsigned char> out;

  int Put(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    out.insert(out.end(), bytes, bytes + size);
    // The size is tested after the bytes are added, so `out` can grow past kPieceBytes by up to
    // one call's data.
    return out.size() >= kPieceBytes ? Flush() : KVD_OK;
  }
  int Flush() {
    if (out.empty()) return KVD_OK;
    if (write(user, out.data(), out.size()) != 0) {
      failed = true;
      return KVD_ERROR_WRITE;
    }
    // Counted after the callback has accepted the piece, so bytes still gathered in `out` are not
    // included.
    written += out.size();
    out.clear();
    return KVD_OK;
  }
};

extern "C" {

const char* kvd_version(void) { return "1.0.0"; }

// The texts are string literals: the caller must not free them, and they stay valid for the whole
// run.
const char* kvd_error_message(int status) {
  switch (status) {
    case KVD_OK:
      return "Success";
    case KVD_ERROR_ARGUMENT:
      return "An argument is out of range";
    case KVD_ERROR_STATE:
      return "The call does not fit what came before it";
    case KVD_ERROR_NO_MEMORY:
      return "Out of memory";
    case KVD_ERROR_SIZE:
      return "The picture's width or height is below 1";
    case KVD_ERROR_LIMIT:
      return "The picture is larger than allowed";
    case KVD_ERROR_TRUNCATED:
      return "Read beyond end of file";
    case KVD_ERROR_READ:
      return "The file could not be read";
    case KVD_ERROR_WRITE:
      return "The file could not be written";
    case KVD_ERROR_STOPPED:
      return "Stopped by the caller";
    case KVD_ERROR_NOT_KVD:
      return "Not a KVD image";
    default:
      return "Unknown error";
  }
}

// Returns the full length without the ending zero, whatever fits, so a call with a null buffer or
// size 0 measures the text. "Success" with size 5 stores "Succ" and a zero and returns 7.
size_t kvd_describe_error(int status, const kvd_header* header, char* buffer, size_t size) {
  // The sizes are worth naming for these two errors alone, and only if the caller has a header to
  // take them from.
  const bool of_size = header && (status == KVD_ERROR_SIZE || status == KVD_ERROR_LIMIT);
  const std::string text = of_size ? kvd_format::SizeMessage(header->width, header->height) : kvd_error_message(status);
  if (buffer && size > 0) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

const uint32_t* kvd_system_colors(size_t* count) {
  size_t n = 0;
  const uint32_t* colors = kvd_format::DefaultSystemColors(n);
  if (count) *count = n;
  return colors;
}

size_t kvd_layout_bytes(kvd_layout layout) {
  switch (layout) {
    case KVD_RGB:
    case KVD_BGR:
      return 3;
    case KVD_RGBA:
    case KVD_BGRA:
    case KVD_COLORREF:
      return 4;
  }
  // Zero marks an unknown layout, which LayoutKnown relies on. A new layout must be added to this
  // switch as well as to PutPixel and TakePixel.
  return 0;
}

void kvd_fit(uint32_t width, uint32_t height, uint32_t max_side, uint32_t* out_width, uint32_t* out_height) {
  int w = 0;
  int h = 0;
  // FitThumbnail takes ints, so each value is clamped first; 0xFFFFFFFF would otherwise arrive as
  // -1.
  FitThumbnail(static_cast<int>(std::min(width, kMaxSide)), static_cast<int>(std::min(height, kMaxSide)),
               static_cast<int>(std::min(max_side, kMaxSide)), w, h);
  if (out_width) *out_width = static_cast<uint32_t>(w);
  if (out_height) *out_height = static_cast<uint32_t>(h);
}

// A quick test on the ends of a file, without decoding: records between the second and the last
// are not looked at. A file_size of 0 means unknown, and a null `last` means the final record is
// not at hand.
int kvd_recognize(const void* head, size_t head_size, uint64_t file_size, const void* last) {
  if (!head || head_size < 12) return KVD_ERROR_NOT_KVD;
  const auto* in = static_cast<const unsigned char*>(head);
  const auto width = static_cast<int32_t>(Field(in));
  const auto height = static_cast<int32_t>(Field(in + 4));
  const uint32_t color = Field(in + 8);
  if (width < 1 || height < 1 || (color & 0xFF000000u) != 0) return KVD_ERROR_NOT_KVD;
  // A file is made of 12-byte records and has at least a header and a terminator. So 24 and 36
  // pass, while 12 and 30 do not.
  if (file_size != 0 && (file_size % 12 != 0 || file_size < 24)) return KVD_ERROR_NOT_KVD;
  // The terminator has x 0, y equal to the height, one row below the picture, and all bits of the
  // colour set, as kvd_encoder_finish writes it.
  const auto is_terminator = [&](const unsigned char* record) {
    return Field(record) == 0 && static_cast<int32_t>(Field(record + 4)) == height && Field(record + 8) == 0xFFFFFFFFu;
  };
  if (head_size >= 24) {
    // The second record ends a picture of one colour, or is a change inside it.
    const unsigned char* second = in + 12;
    if (!is_terminator(second)) {
      const auto x = static_cast<int32_t>(Field(second));
      const auto y = static_cast<int32_t>(Field(second + 4));
      const uint32_t next = Field(second + 8);
      // The first pixel is left out, as the header already gives its colour. In a 4 x 3 picture
      // (2, 1) is inside, while (0, 0) and (4, 0) are refused.
      const bool inside = x >= 0 && x < width && y >= 0 && y < height && (x != 0 || y != 0);
      // A file of 24 bytes has no room for a change, so its second record must be the terminator.
      // A change to the colour already in force is refused as well.
      if (file_size == 24 || !inside || (next & 0xFF000000u) != 0 || next == color) return KVD_ERROR_NOT_KVD;
    }
  }
  if (last && !is_terminator(static_cast<const unsigned char*>(last))) return KVD_ERROR_NOT_KVD;
  return KVD_OK;
}

// Returns null when memory runs out, as no exception may reach a C caller.
kvd_decoder* kvd_decoder_new(void) { return new (std::nothrow) kvd_decoder; }

void kvd_decoder_free(kvd_decoder* decoder) { delete decoder; }

int kvd_decoder_set_buffer(kvd_decoder* decoder, const void* data, size_t size) {
  if (!decoder || (!data && size)) return KVD_ERROR_ARGUMENT;
  if (decoder->has_input) return KVD_ERROR_STATE;
  static const unsigned char kNothing = 0;
  // NextPiece tells a buffer from a stream by this pointer being non-null. An empty input given as
  // null gets a stand-by address, or the unset read callback would be called.
  decoder->buffer = data ? static_cast<const unsigned char*>(data) : &kNothing;
  decoder->buffer_size = size;
  decoder->has_input = true;
  return KVD_OK;
}

int kvd_decoder_set_stream(kvd_decoder* decoder, kvd_read_fn read, void* user) {
  if (!decoder || !read) return KVD_ERROR_ARGUMENT;
  if (decoder->has_input) return KVD_ERROR_STATE;
  decoder->read = read;
  decoder->user = user;
  decoder->has_input = true;
  return KVD_OK;
}

int kvd_decoder_set_limits(kvd_decoder* decoder, uint32_t max_width, uint32_t max_height, uint64_t max_pixels) {
  if (!decoder) return KVD_ERROR_ARGUMENT;
  // The limits are applied in ReadHeader, whose verdict is kept, so a later change would have no
  // effect.
  if (decoder->header_status >= 0) return KVD_ERROR_STATE;
  decoder->max_width = max_width;
  decoder->max_height = max_height;
  decoder->max_pixels = max_pixels;
  return KVD_OK;
}

int kvd_decoder_set_system_colors(kvd_decoder* decoder, const uint32_t* colors, size_t count) {
  if (!decoder || (!colors && count) || count > 256) return KVD_ERROR_ARGUMENT;
  if (decoder->header_status >= 0) return KVD_ERROR_STATE;
  return Guarded([&] {
    decoder->system_colors.assign(colors, colors + count);
    // Top bytes are cleared, so the table holds plain 0x00BBGGRR colours. The work is done on the
    // decoder's own copy, and the caller may drop its array after the call.
    for (uint32_t& color : decoder->system_colors) color &= 0x00FFFFFF;
    decoder->colors = kvd_format::TSystemColors(decoder->system_colors.data(), decoder->system_colors.size());
    return KVD_OK;
  });
}

int kvd_decoder_read_header(kvd_decoder* decoder, kvd_header* header) {
  if (!decoder) return KVD_ERROR_ARGUMENT;
  const int status = decoder->ReadHeader();
  // Filled once all 12 bytes are in, even when the size was refused, so that kvd_describe_error
  // can name the size. A file cut inside the header leaves the caller's struct untouched.
  if (header && decoder->header_got == sizeof decoder->header_bytes) *header = decoder->header;
  return status;
}

namespace {

// Decodes `rows` rows into `out`, `stride` bytes apart, as
// kvd_decoder_read_rows does once its arguments are checked.
int ReadRows(kvd_decoder& d, void* out, size_t stride, uint32_t rows, kvd_layout layout) {
  const auto width = static_cast<size_t>(d.header.width);
  const bool first = !d.reading_rows;
  if (first) {
    // Resized before reading_rows is set, so running out of memory here leaves the next call to
    // start as the first one.
    d.row.resize(width);
    d.reading_rows = true;
  }
  auto* at = static_cast<unsigned char*>(out);
  size_t filled = 0;  // of the row being decoded
  bool fed = !first;
  // Draws decoded pixels until the decoder runs dry, which returns true to ask for more bytes, or
  // until the last wanted row is out, which returns false. With width 10 and 7 pixels ready,
  // `filled` stays 7 and the next run asks for 3.
  const auto fill = [&] {
    while (true) {
      filled += d.rows.Read(d.row.data() + filled, width - filled);
      if (filled < width) return true;  // more bytes wanted
      PutRow(at, d.row.data(), width, layout);
      at += stride;
      filled = 0;
      ++d.rows_done;
      if (--rows == 0) return false;
    }
  };
  // On the first call the decoder has had nothing yet, so feeding comes before drawing. Later
  // calls draw first: a buffer was fed whole the first time, and asking for more input then would
  // wrongly report truncation.
  if (!fed) {
    if (const int status = d.FeedUntil(d.rows, true, fill)) return status;
  } else if (fill()) {
    if (const int status = d.FeedUntil(d.rows, false, fill)) return status;
  }
  return static_cast<int>(KVD_OK);
}

}  // namespace

int kvd_decoder_read_rows(kvd_decoder* decoder, void* out, size_t stride, uint32_t rows, kvd_layout layout) {
  if (!decoder || !LayoutKnown(layout)) return KVD_ERROR_ARGUMENT;
  if (const int status = decoder->ReadHeader()) return status;
  const auto width = static_cast<size_t>(decoder->header.width);
  if (decoder->scaled_done) return KVD_ERROR_STATE;
  // Asking for no rows succeeds even with a null `out`, once the header has been accepted.
  if (rows == 0) return KVD_OK;
  if (!out || stride < width * kvd_layout_bytes(layout)) return KVD_ERROR_ARGUMENT;
  // Compared with the rows left rather than by adding, which could overflow; rows_done never
  // exceeds the height.
  if (rows > static_cast<uint32_t>(decoder->header.height) - decoder->rows_done) return KVD_ERROR_ARGUMENT;
  return Guarded([&] { return ReadRows(*decoder, out, stride, rows, layout); });
}

// Counts finished rows over all calls, so after a failure it tells how many rows were delivered.
uint32_t kvd_decoder_rows_done(const kvd_decoder* decoder) { return decoder ? decoder->rows_done : 0; }

int kvd_decoder_read_scaled(kvd_decoder* decoder, uint32_t out_width, uint32_t out_height, kvd_layout layout,
                            kvd_row_fn sink, void* user) {
  if (!decoder || !sink || !LayoutKnown(layout) || out_width == 0 || out_height == 0) return KVD_ERROR_ARGUMENT;
  if (const int status = decoder->ReadHeader()) return status;
  if (decoder->reading_rows || decoder->scaled_done) return KVD_ERROR_STATE;
  // Set before the work begins, so a failed or stopped attempt cannot be repeated: part of the
  // input is used up by then.
  decoder->scaled_done = true;
  return Guarded([&] {
    kvd_decoder& d = *decoder;
    TScaledKvdDecoder scaled;
    scaled.SetSystemColors(d.colors);
    std::vector<unsigned char> converted;
    // The header goes in alone, so that Start has set the output size and row callback before any
    // record arrives.
    scaled.Feed(d.header_bytes, sizeof d.header_bytes);
    const int w = static_cast<int>(std::min(out_width, kMaxSide));
    const int h = static_cast<int>(std::min(out_height, kMaxSide));
    scaled.Start(w, h, [&](int row, const TColor* pixels) {
      // The decoder's own output width is used, not the requested one, which may be larger.
      const auto count = static_cast<size_t>(scaled.OutWidth());
      converted.resize(count * kvd_layout_bytes(layout));
      PutRow(converted.data(), pixels, count, layout);
      // The row callback has no result to stop the decoder with, so it throws, and Guarded returns
      // KVD_ERROR_STOPPED. `converted` is reused for each row, so the sink must copy what it wants
      // to keep.
      if (sink(user, static_cast<uint32_t>(row), converted.data()) != 0) throw Stopped();
    });
    if (d.rest_size) scaled.Feed(d.rest, d.rest_size);
    d.rest_size = 0;
    // Checked before fetching, as a picture that came whole with the header would otherwise meet
    // the end of the input and count as truncated.
    if (scaled.Complete()) return static_cast<int>(KVD_OK);
    return d.FeedUntil(scaled, false, [&] { return !scaled.Complete(); });
  });
}

int kvd_decoder_read_scaled_image(kvd_decoder* decoder, uint32_t out_width, uint32_t out_height, kvd_layout layout,
                                  void* out, size_t stride) {
  if (!decoder || !out) return KVD_ERROR_ARGUMENT;
  if (const int status = decoder->ReadHeader()) return status;
  // Rows are no wider than the picture: 300 asked of a picture 100 wide gives 100 pixels, which is
  // 300 bytes a row in KVD_RGB.
  const uint32_t w = std::min(out_width, static_cast<uint32_t>(decoder->header.width));
  if (stride < size_t{w} * kvd_layout_bytes(layout)) return KVD_ERROR_ARGUMENT;
  struct Target {
    unsigned char* out;
    size_t stride;
    size_t bytes;
  } target{static_cast<unsigned char*>(out), stride, size_t{w} * kvd_layout_bytes(layout)};
  return kvd_decoder_read_scaled(
      decoder, out_width, out_height, layout,
      [](void* user, uint32_t row, const void* pixels) {
        const auto* t = static_cast<const Target*>(user);
        std::memcpy(t->out + row * t->stride, pixels, t->bytes);
        return 0;
      },
      &target);
}

kvd_encoder* kvd_encoder_new(void) { return new (std::nothrow) kvd_encoder; }

void kvd_encoder_free(kvd_encoder* encoder) { delete encoder; }

int kvd_encoder_set_stream(kvd_encoder* encoder, kvd_write_fn write, void* user) {
  if (!encoder || !write) return KVD_ERROR_ARGUMENT;
  // Stream and size may be replaced until the first row is written; by then the header has been
  // put out with the size.
  if (encoder->rows_done || encoder->finished) return KVD_ERROR_STATE;
  encoder->write = write;
  encoder->user = user;
  return KVD_OK;
}

int kvd_encoder_set_size(kvd_encoder* encoder, uint32_t width, uint32_t height) {
  if (!encoder || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return KVD_ERROR_ARGUMENT;
  if (encoder->rows_done || encoder->finished) return KVD_ERROR_STATE;
  encoder->width = width;
  encoder->height = height;
  return KVD_OK;
}

int kvd_encoder_write_rows(kvd_encoder* encoder, const void* pixels, size_t stride, uint32_t rows, kvd_layout layout) {
  if (!encoder || !LayoutKnown(layout)) return KVD_ERROR_ARGUMENT;
  // A width of 0 means that no size has been set, since kvd_encoder_set_size refuses 0.
  if (!encoder->write || !encoder->width || encoder->finished || encoder->failed) return KVD_ERROR_STATE;
  if (rows == 0) return KVD_OK;
  const size_t width = encoder->width;
  const size_t step = kvd_layout_bytes(layout);
  if (!pixels || stride < width * step) return KVD_ERROR_ARGUMENT;
  if (rows > encoder->height - encoder->rows_done) return KVD_ERROR_ARGUMENT;
  return Guarded([&] {
    kvd_encoder& e = *encoder;
    e.row.resize(width);
    // Room for one record per pixel, the case where each differs from the one before, plus the
    // slack that EncodePixels asks for.
    e.records.resize((width + kvd_format::kEncoderSlack) * sizeof(TKvdRecord));
    const auto* in = static_cast<const unsigned char*>(pixels);
    for (uint32_t r = 0; r < rows; ++r, in += stride) {
      for (size_t x = 0; x < width; ++x) e.row[x] = TakePixel(in + x * step, layout);
      // The header waits for the first row, because it holds the first pixel's colour.
      if (e.rows_done == 0) {
        e.current = e.row[0];
        const uint32_t header[3] = {e.width, e.height, e.current};
        if (const int status = e.Put(header, sizeof header)) return status;
      }
      // The row's first pixel counted from the start of the picture: row 2 of a picture 5 wide
      // begins at 10. It needs 64 bits, as the count can pass 32.
      const uint64_t first = uint64_t{e.rows_done} * width;
      const size_t kept =
          kvd_format::EncodePixels(e.row.data(), width, first, static_cast<int>(width), e.current, e.records.data());
      if (const int status = e.Put(e.records.data(), kept * sizeof(TKvdRecord))) return status;
      ++e.rows_done;
    }
    return static_cast<int>(KVD_OK);
  });
}

int kvd_encoder_finish(kvd_encoder* encoder) {
  if (!encoder) return KVD_ERROR_ARGUMENT;
  // Refused until every row is in, so a terminator never closes a picture that is short of rows.
  if (!encoder->write || !encoder->width || encoder->finished || encoder->failed ||
      encoder->rows_done != encoder->height) {
    return KVD_ERROR_STATE;
  }
  return Guarded([&] {
    const uint32_t terminator[3] = {0, encoder->height, 0xFFFFFFFFu};
    if (const int status = encoder->Put(terminator, sizeof terminator)) return status;
    // The last piece is usually smaller than kPieceBytes and would stay in `out` without this.
    // `finished` is set after it succeeds, so it means that the callback has accepted the whole
    // file.
    if (const int status = encoder->Flush()) return status;
    encoder->finished = true;
    return static_cast<int>(KVD_OK);
  });
}

// Lags behind the rows written while bytes are being gathered, and is the full file size after a
// successful finish.
uint64_t kvd_encoder_bytes_written(const kvd_encoder* encoder) { return encoder ? encoder->written : 0; }

}  // extern "C"
