// snap's image files: the format a file's name asks for, and the writer
// (stb's stb_image_write, Debian: libstb-dev). Frames are BGRX rows; the
// files get RGB (the fourth byte is not alpha and is dropped).
//
// Callers: any thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>

enum peek_image_format {
    PEEK_IMAGE_NONE = 0,  // a name whose ending names no format written here
    PEEK_IMAGE_PNG,
    PEEK_IMAGE_BMP,
    PEEK_IMAGE_JPEG
};

// By the name's ending, in any letter case: .png, .bmp, .jpg or .jpeg.
int peek_image_format_of(const char* file);

// Writes a width x height frame whose rows are `stride` bytes apart: encoded
// whole in memory, then written, every write and the close checked. 0:
// written; 1: not, *why says why (the system's words: "No space left on
// device", "File too large"); what was written of it stays (the caller, who
// knows what the path is, removes it).
int peek_image_write(const char* file, int format, const uint8_t* bgrx, uint32_t width, uint32_t height,
                     uint32_t stride, std::string* why);
