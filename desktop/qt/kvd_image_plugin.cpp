// The Qt image plug-in of KVD images (see kvd_image_plugin.h).
//
// Reading: the header gives the size without decoding; the picture is made
// in Qt's RGB32 at its own size, or at the size the caller asks for
// (QImageReader::setScaledSize) by libkvd's scaled decoder, whose time
// follows the file's records and the output's size, never the picture's
// area: a thumbnail of a huge picture costs what its records cost. Nothing
// is allocated before the size is checked: a picture made whole has at
// most kMaxPixels pixels.
//
// Recognising: KVD has no signature. A file is taken by its contents when
// libkvd's kvd_recognize() takes it (a plausible header, a size that is a
// multiple of 12 and the terminator for the header's height at its end,
// where these are known) and the records that were peeked at are those of
// an encoder: changes inside the picture in scan order, each to a colour
// other than the one in force, up to the terminator. Only QIODevice::peek
// is used, so nothing is consumed, on a sequential device too (where the
// size is not known and the header and the records as they come decide).
//
// Writing: the picture's colours, alpha ignored, encoded exactly as the
// converter encodes a bitmap.
#include "kvd_image_plugin.h"

#include <QIODevice>
#include <QImage>
#include <QVariant>
#include <QtEndian>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kvd.h"

namespace {

// The largest picture made whole: 64 megapixels, 256 MiB in RGB32.
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;
// A file up to this size is peeked at whole, so that its last record is
// checked too; of a larger one, or of a sequential device, the first
// kPeekHead bytes.
constexpr qint64 kPeekWhole = qint64{1} << 20;
constexpr qint64 kPeekHead = 4096;
constexpr qint64 kRecord = 12;
constexpr uint32_t kInvalidColor = 0xFFFFFFFFu;

// Qt's RGB32 is 0xffRRGGBB in the machine's byte order: on a little-endian
// machine the bytes blue, green, red, alpha.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr QImage::Format kFormat = QImage::Format_RGB32;
constexpr kvd_layout kLayout = KVD_BGRA;
#else
constexpr QImage::Format kFormat = QImage::Format_RGB888;
constexpr kvd_layout kLayout = KVD_RGB;
#endif

struct Record {
  int32_t x, y;
  uint32_t color;
};

Record RecordAt(const char* bytes) {
  return {qFromLittleEndian<qint32>(bytes), qFromLittleEndian<qint32>(bytes + 4),
          qFromLittleEndian<quint32>(bytes + 8)};
}

// Whether the records after the header, as far as `bytes` holds them, are
// an encoder's; `whole` when `bytes` is the whole file (the terminator must
// then be its last record).
bool RecordsInOrder(const char* bytes, qint64 size, bool whole) {
  const Record header = RecordAt(bytes);
  const uint64_t width = static_cast<uint32_t>(header.x);
  const uint64_t height = static_cast<uint32_t>(header.y);
  uint64_t position = 0;
  uint32_t color = header.color;
  for (qint64 at = kRecord; at + kRecord <= size; at += kRecord) {
    const Record r = RecordAt(bytes + at);
    if (r.x == 0 && r.y == header.y && r.color == kInvalidColor) return !whole || at + kRecord == size;
    if (r.x < 0 || r.y < 0 || static_cast<uint64_t>(r.x) >= width || static_cast<uint64_t>(r.y) >= height) {
      return false;
    }
    const uint64_t next = static_cast<uint64_t>(r.y) * width + static_cast<uint64_t>(r.x);
    if (next <= position || (r.color & 0xFF000000u) != 0 || r.color == color) return false;
    position = next;
    color = r.color;
  }
  return !whole;
}

long long ReadDevice(void* user, void* buffer, size_t size) {
  auto* device = static_cast<QIODevice*>(user);
  return device->read(static_cast<char*>(buffer), static_cast<qint64>(std::min<size_t>(size, INT_MAX)));
}

int WriteDevice(void* user, const void* data, size_t size) {
  auto* device = static_cast<QIODevice*>(user);
  return device->write(static_cast<const char*>(data), static_cast<qint64>(size)) == static_cast<qint64>(size) ? 0 : 1;
}

struct DecoderFree {
  void operator()(kvd_decoder* decoder) const { kvd_decoder_free(decoder); }
};
struct EncoderFree {
  void operator()(kvd_encoder* encoder) const { kvd_encoder_free(encoder); }
};
using Decoder = std::unique_ptr<kvd_decoder, DecoderFree>;
using Encoder = std::unique_ptr<kvd_encoder, EncoderFree>;

// The header at the device's position, peeked at; false when there is none
// of a size libkvd takes.
bool PeekHeader(QIODevice* device, kvd_header* header) {
  if (!device || !device->isReadable()) return false;
  const QByteArray head = device->peek(kRecord);
  if (head.size() != kRecord) return false;
  const Decoder decoder(kvd_decoder_new());
  return decoder &&
         kvd_decoder_set_buffer(decoder.get(), head.constData(), static_cast<size_t>(head.size())) == KVD_OK &&
         kvd_decoder_read_header(decoder.get(), header) == KVD_OK;
}

}  // namespace

bool KvdImageHandler::canRead(QIODevice* device) {
  if (!device || !device->isReadable()) return false;
  const bool sequential = device->isSequential();
  const qint64 size = sequential ? 0 : device->size() - device->pos();
  if (!sequential && (size < 2 * kRecord || size % kRecord != 0)) return false;
  const bool whole = !sequential && size <= kPeekWhole;
  const QByteArray head = device->peek(whole ? size : kPeekHead);
  if (head.size() < 2 * kRecord || (whole && head.size() != size)) return false;
  const char* last = whole ? head.constData() + size - kRecord : nullptr;
  if (kvd_recognize(head.constData(), static_cast<size_t>(head.size()), static_cast<uint64_t>(size), last) != KVD_OK) {
    return false;
  }
  return RecordsInOrder(head.constData(), head.size() - head.size() % kRecord, whole);
}

bool KvdImageHandler::canRead() const {
  if (done_ || !canRead(device())) return false;
  setFormat("kvd");
  return true;
}

bool KvdImageHandler::read(QImage* image) {
  if (done_ || !image || !device()) return false;
  done_ = true;
  const Decoder decoder(kvd_decoder_new());
  if (!decoder || kvd_decoder_set_stream(decoder.get(), ReadDevice, device()) != KVD_OK) return false;
  kvd_header header{};
  if (kvd_decoder_read_header(decoder.get(), &header) != KVD_OK) return false;
  const QSize own(header.width, header.height);
  const QSize wanted = scaled_size_.isValid() && !scaled_size_.isEmpty() ? scaled_size_ : own;
  // Made no larger than the picture; a larger size asked for is scaled up
  // from the picture's own.
  const QSize made(std::min(wanted.width(), own.width()), std::min(wanted.height(), own.height()));
  const uint64_t made_pixels = static_cast<uint64_t>(made.width()) * static_cast<uint64_t>(made.height());
  const uint64_t wanted_pixels = static_cast<uint64_t>(wanted.width()) * static_cast<uint64_t>(wanted.height());
  if (made_pixels > kMaxPixels || wanted_pixels > kMaxPixels) return false;
  QImage picture(made, kFormat);
  if (picture.isNull()) return false;
  const auto stride = static_cast<size_t>(picture.bytesPerLine());
  const int status =
      made == own
          ? kvd_decoder_read_rows(decoder.get(), picture.bits(), stride, static_cast<uint32_t>(made.height()), kLayout)
          : kvd_decoder_read_scaled_image(decoder.get(), static_cast<uint32_t>(made.width()),
                                          static_cast<uint32_t>(made.height()), kLayout, picture.bits(), stride);
  if (status != KVD_OK) return false;
  *image = made == wanted ? picture : picture.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return !image->isNull();
}

bool KvdImageHandler::write(const QImage& image) {
  if (image.isNull() || !device()) return false;
  const Encoder encoder(kvd_encoder_new());
  if (!encoder || kvd_encoder_set_stream(encoder.get(), WriteDevice, device()) != KVD_OK ||
      kvd_encoder_set_size(encoder.get(), static_cast<uint32_t>(image.width()),
                           static_cast<uint32_t>(image.height())) != KVD_OK) {
    return false;
  }
  // In strips of rows, so that the copy in the encoder's layout stays
  // small whatever the picture's size. RGBA8888 is unpremultiplied: the
  // colours as they are, their alpha then ignored.
  constexpr int kStrip = 256;
  for (int y = 0; y < image.height(); y += kStrip) {
    const int rows = std::min(kStrip, image.height() - y);
    const QImage strip = image.copy(0, y, image.width(), rows).convertToFormat(QImage::Format_RGBA8888);
    if (strip.isNull() ||
        kvd_encoder_write_rows(encoder.get(), strip.constBits(), static_cast<size_t>(strip.bytesPerLine()),
                               static_cast<uint32_t>(rows), KVD_RGBA) != KVD_OK) {
      return false;
    }
  }
  return kvd_encoder_finish(encoder.get()) == KVD_OK;
}

QVariant KvdImageHandler::option(ImageOption option) const {
  switch (option) {
    case Size: {
      kvd_header header{};
      if (done_ || !PeekHeader(device(), &header)) return {};
      return QSize(header.width, header.height);
    }
    case ScaledSize:
      return scaled_size_;
    case ImageFormat:
      return kFormat;
    default:
      return {};
  }
}

void KvdImageHandler::setOption(ImageOption option, const QVariant& value) {
  if (option == ScaledSize) scaled_size_ = value.toSize();
}

bool KvdImageHandler::supportsOption(ImageOption option) const {
  return option == Size || option == ScaledSize || option == ImageFormat;
}

KvdImagePlugin::Capabilities KvdImagePlugin::capabilities(QIODevice* device, const QByteArray& format) const {
  if (!format.isEmpty() && format != "kvd") return {};
  if (!device) return format.isEmpty() ? Capabilities() : Capabilities(CanRead | CanWrite);
  Capabilities capabilities;
  if (device->isReadable() && KvdImageHandler::canRead(device)) capabilities |= CanRead;
  if (!format.isEmpty() && device->isWritable()) capabilities |= CanWrite;
  return capabilities;
}

QImageIOHandler* KvdImagePlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new KvdImageHandler;
  handler->setDevice(device);
  handler->setFormat(format.isEmpty() ? QByteArray("kvd") : format);
  return handler;
}
