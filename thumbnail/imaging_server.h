// What the imaging classes (imaging_classes.h) share in the DLL: their
// class factories, the count of their live objects, and the reading of a
// KVD file from the stream a caller hands over.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objidl.h>

#include <atomic>
#include <cstdint>

#include "libkvd/kvd.h"

namespace imaging {

// Live objects of the imaging classes and their factories, and locks of
// the server: the DLL may be unloaded only when nought.
extern std::atomic<long> g_in_use;

// A KVD file's header, as a stream holds it.
struct StreamPicture {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Whether the stream is a KVD file (kvd_recognize: its size a multiple of
// 12, the header plausible, the second record a change inside the picture
// or the terminator, the last record the terminator of the header's
// height), and its size. The stream's position is where it was after.
// S_OK; WINCODEC_ERR_UNKNOWNIMAGEFORMAT for any other file;
// WINCODEC_ERR_IMAGESIZEOUTOFRANGE for a picture beyond kKvdMaxSide or
// kKvdMaxPixels; the stream's own failure.
HRESULT Recognize(IStream* stream, StreamPicture& picture);

// The libkvd read callback on an IStream (the `user`), from where it is.
long long ReadStream(void* user, void* buffer, size_t size);

// A libkvd decoder on the stream from its start, the header read and the
// limits set; null with the failure in `result`.
kvd_decoder* OpenDecoder(IStream* stream, const StreamPicture& picture, HRESULT& result);

// A class's ID from its registry name ("{...}").
CLSID ClassFromText(const char* text);

// The HRESULT of a libkvd failure.
HRESULT FromStatus(int status);

// Creates an object of the class through IClassFactory (null when it is
// not one of these classes).
HRESULT CreateDecoder(REFIID riid, void** object);
HRESULT CreatePropertyStore(REFIID riid, void** object);

}  // namespace imaging

// DllGetClassObject for the imaging classes: CLASS_E_CLASSNOTAVAILABLE for
// any other class.
HRESULT ImagingClassObject(REFCLSID clsid, REFIID riid, void** object);
// True while an object of the imaging classes lives or the server is
// locked through one of their factories.
bool ImagingServerInUse();
