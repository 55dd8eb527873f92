// KVD files as Qt programs read them: through QImageReader and the Qt image
// plug-in, linked in as a static plug-in, by the format's name or by the
// contents alone, from a random-access buffer or a device read forward
// only, at the picture's own size or at a smaller one asked for.
//
// Input: one byte choosing how it is read, then the file. No input may
// crash the plug-in, hang it or make it allocate without bound; a picture
// read at its own size has the header's size.
//
// Only our plug-in reads: the plug-in folders are emptied before the first
// run (the machine's own plug-ins, such as a TGA reader with no magic to
// refuse with, would otherwise take the files ours declines), a reader
// told "kvd" never falls back to guessing from the contents, and a file is
// read by its contents alone only when our plug-in says it can read it,
// as it is then the first and only plug-in asked.
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QtPlugin>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvd_image_plugin.h"
#include "sequential_device.h"

Q_IMPORT_PLUGIN(KvdImagePlugin)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QCoreApplication::setLibraryPaths(QStringList());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t how = data[0];
  const QByteArray file(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  QBuffer buffer;
  buffer.setData(file);
  buffer.open(QIODevice::ReadOnly);
  SequentialDevice stream(file);
  QIODevice* device = how & 1 ? static_cast<QIODevice*>(&stream) : &buffer;
  const bool by_name = (how & 2) != 0;
  if (!by_name && !KvdImageHandler::canRead(device)) return 0;
  QImageReader reader(device, by_name ? QByteArray("kvd") : QByteArray());
  reader.setAutoDetectImageFormat(!by_name);
  const QSize size_said = reader.size();
  // A smaller size asked for; pictures of more than a megapixel are read
  // at most 1024 a side, so that each run stays quick.
  int divide = (how >> 2) & 7;
  if (size_said.isValid() && static_cast<qint64>(size_said.width()) * size_said.height() > (1 << 20)) divide = 0;
  if (divide > 0) {
    reader.setScaledSize(QSize(std::max(1, size_said.width() / divide), std::max(1, size_said.height() / divide)));
  } else if (size_said.isValid() && static_cast<qint64>(size_said.width()) * size_said.height() > (1 << 20)) {
    const QSize fit = size_said.scaled(1024, 1024, Qt::KeepAspectRatio);
    reader.setScaledSize(QSize(std::max(1, fit.width()), std::max(1, fit.height())));
  }
  const QImage image = reader.read();
  const QSize wanted = reader.scaledSize().isValid() ? reader.scaledSize() : size_said;
  if (!image.isNull() && size_said.isValid() && image.size() != wanted) std::abort();
  return 0;
}
