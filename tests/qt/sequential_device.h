// A device that can only be read forward, as a pipe or a socket: what a Qt
// image plug-in sees when it cannot know the file's size or seek in it.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <algorithm>
#include <cstring>
#include <utility>

class SequentialDevice : public QIODevice {
 public:
  explicit SequentialDevice(QByteArray data) : data_(std::move(data)) { open(QIODevice::ReadOnly); }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return data_.size() - at_ + QIODevice::bytesAvailable(); }

 protected:
  qint64 readData(char* out, qint64 size) override {
    const qint64 n = std::min(size, static_cast<qint64>(data_.size()) - at_);
    if (n > 0) std::memcpy(out, data_.constData() + at_, static_cast<size_t>(n));
    at_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray data_;
  qint64 at_ = 0;
};
