// The KVD image codec (the KVD_Unit module): its public header. The format
// itself, its records, encoder and decoder, pure, are libkvd's
// (libkvd/kvd_format.h); this
// adds the work on files (kvd_files.cpp): a bitmap encoded into a KVD file,
// and a KVD file decoded into a bitmap.
#pragma once

#include <string>

#include "libkvd/kvd_format.h"
#include "platform/graphics.h"

// Raises a failure of libkvd (a kvd_status, for a file with this header) as
// the converter reports it: EInOutError 100 "Read beyond end of file" for a
// file that ends too early, EInvalidGraphic "KVD image size <w> x <h> is not
// supported" for a size refused, std::bad_alloc for no memory, else
// EInvalidGraphic with
// kvd_error_message()'s sentence.
[[noreturn]] void RaiseKvdStatus(int status, const kvd_header& header);

// Encodes the bitmap into the named file, which takes the place of any
// earlier file of that name only once it is complete. A picture without
// pixels raises EInvalidGraphic and writes nothing. File failures raise
// EInOutError; the earlier file then stays as it was.
void WriteKvdFile(const std::string& file_name, const TBitmap& bitmap);

// Decodes the named file into the bitmap, which takes the file as the
// source of its pixels: the header and the record after it are read here,
// the rest as the bitmap is scanned (saved, encoded), a piece at a time.
// Raises EInOutError for file failures ("Read beyond end of file" for a
// file that ends too early, here or during the scan) and EInvalidGraphic for
// a header whose width or height is below 1. The file is only opened for
// reading: nothing about it changes, and a read-only file decodes as any
// other.
void ReadKvdFile(const std::string& file_name, TBitmap& bitmap);
