// The picture the open mode hands to the viewer: a KVD file written as a
// BMP file, at its own size up to what a viewer shows, scaled down beyond
// that (shown_picture.cpp).
#pragma once

#include <string>

// The longest side of a picture the open mode writes: larger ones are
// written scaled down to it, the aspect kept. More than any screen shows at
// once (8K is 7680 x 4320), and at most a 201,326,646-byte BMP file.
constexpr int kShownPictureSide = 8192;

// The size the open mode shows a picture of width x height at: its own
// when neither side is longer than kShownPictureSide.
void ShownPictureSize(int width, int height, int& shown_width, int& shown_height);

// Writes the KVD file `source` into the BMP file `target` scaled to
// width x height (each output pixel the rounded average of the pixels it
// covers), as any BMP file is written: in a temporary file put in place
// when complete, the disk's room checked first. Time follows the file's
// records and the output's size; memory, the output's width. Failures
// raise as reading the file (EInOutError) and writing a BMP file do.
void SaveScaledKvdAsBmp(const std::string& source, const std::string& target, int width, int height);
