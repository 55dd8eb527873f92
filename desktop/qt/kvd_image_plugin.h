// The Qt image plug-in of KVD images: every program that reads and writes
// pictures through QImageReader and QImageWriter (Gwenview, KolourPaint, the
// thumbnail worker behind Dolphin's previews) opens and saves KVD images
// with it. On libkvd alone.
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QSize>

class KvdImageHandler : public QImageIOHandler {
 public:
  bool canRead() const override;
  bool read(QImage* image) override;
  bool write(const QImage& image) override;
  QVariant option(ImageOption option) const override;
  void setOption(ImageOption option, const QVariant& value) override;
  bool supportsOption(ImageOption option) const override;

  // Whether the device's next bytes are a KVD file, by peeking at them:
  // nothing of the device is consumed.
  static bool canRead(QIODevice* device);

 private:
  QSize scaled_size_;
  bool done_ = false;
};

class KvdImagePlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "kvd.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};
