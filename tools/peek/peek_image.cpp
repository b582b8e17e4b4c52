#include "tools/peek/peek_image.h"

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

int peek_image_write(const char* file, int format, const uint8_t* bgrx, uint32_t width, uint32_t height,
                     uint32_t stride) {
    if (!file || !bgrx || width == 0 || height == 0 || width > 0x7FFFFFFFu / 3u || stride / 4u < width) return 1;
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
    int ok = 0;
    switch (format) {
    case PEEK_IMAGE_PNG: ok = stbi_write_png(file, (int)width, (int)height, 3, rgb.data(), (int)(width * 3)); break;
    case PEEK_IMAGE_BMP: ok = stbi_write_bmp(file, (int)width, (int)height, 3, rgb.data()); break;
    case PEEK_IMAGE_JPEG: ok = stbi_write_jpg(file, (int)width, (int)height, 3, rgb.data(), 95); break;
    default: return 1;
    }
    return ok ? 0 : 1;
}
