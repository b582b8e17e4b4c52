/*
 * Converts a BGRX frame to packed RGB, has stb encode it into a byte vector through append_bytes,
 * and only then opens the target, so a refused frame or a failed encoding leaves an existing file
 * untouched. The writer takes the format as an argument and does not look at the name's ending;
 * mapping a name to a format is a separate call made beforehand. stb's function bodies are
 * compiled here through STB_IMAGE_WRITE_IMPLEMENTATION.
 */
#include "tools/peek/peek_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_FAILURE_STRINGS
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

static bool ends_with(const char* s, const char* tail) {
    size_t n = strlen(s), t = strlen(tail);
    if (n <= t) return false;  // a bare ".png" names no file
    for (size_t i = 0; i < t; i++) {
        // Only A to Z are folded, and only in s, so tail must be given in lower case. For "A.PNG",
        // n = 5 and t = 4, so the comparison starts at index 1.
        char c = s[n - t + i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

int peek_image_format_of(const char* file) {
    if (!file) return PEEK_IMAGE_NONE;
    if (ends_with(file, ".png")) return PEEK_IMAGE_PNG;
    if (ends_with(file, ".bmp")) return PEEK_IMAGE_BMP;
    if (ends_with(file, ".jpg") || ends_with(file, ".jpeg")) return PEEK_IMAGE_JPEG;
    return PEEK_IMAGE_NONE;
}

// stb's writer hands the encoded bytes here, piece by piece.
static void append_bytes(void* ctx, void* data, int n) {
    std::vector<uint8_t>* out = static_cast<std::vector<uint8_t>*>(ctx);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + n);
}

int peek_image_write(const char* file, int format, const uint8_t* bgrx, uint32_t width, uint32_t height,
                     uint32_t stride, std::string* why) {
    // The width limit keeps w * 3, the row size given to stb, within an int. Dividing the stride
    // avoids overflow in width * 4: a width of 1024 needs a stride of at least 4096.
    if (!file || !bgrx || width == 0 || height == 0 || width > 0x7FFFFFFFu / 3u || stride / 4u < width) {
        *why = "not a frame that can be written";
        return 1;
    }
    // BGRX rows to packed RGB rows.
    std::vector<uint8_t> rgb((size_t)width * height * 3);
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t* s = bgrx + (size_t)y * stride;
        uint8_t* o = rgb.data() + (size_t)y * width * 3;
        for (uint32_t x = 0; x < width; x++, s += 4, o += 3) {
            o[0] = s[2];
            o[1] = s[1];
            o[2] = s[0];
        }
    }
    std::vector<uint8_t> bytes;
    int ok = 0;
    const int w = (int)width, h = (int)height;
    switch (format) {
    case PEEK_IMAGE_PNG: ok = stbi_write_png_to_func(append_bytes, &bytes, w, h, 3, rgb.data(), w * 3); break;
    case PEEK_IMAGE_BMP: ok = stbi_write_bmp_to_func(append_bytes, &bytes, w, h, 3, rgb.data()); break;
    case PEEK_IMAGE_JPEG: ok = stbi_write_jpg_to_func(append_bytes, &bytes, w, h, 3, rgb.data(), 95); break;
    // A format without a case leaves ok at 0 and is reported below as an encoding failure.
    default: break;
    }
    if (!ok || bytes.empty()) {
        *why = "the image could not be encoded";
        return 1;
    }
    FILE* f = fopen(file, "wb");
    if (!f) {
        *why = strerror(errno);
        return 1;
    }
    // A short write (a full disk, a file size limit) or a failed flush at
    // the close: the file is not the image.
    errno = 0;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fflush(f) == 0;
    int err = errno;
    // The file is closed even after a failed write, but the close's error counts only if the
    // writes succeeded, so the first failure's reason is the one reported.
    if (fclose(f) != 0 && written) err = errno;
    if (written && err == 0) return 0;
    *why = err ? strerror(err) : "short write";
    return 1;
}
