// Where upright pixel (x, y) of a turned display comes from on the surface
// the platform delivers (sw x sh, the display's un-turned orientation): the
// display shows the surface turned clockwise by `quarters` quarter turns, so
// one quarter moves surface pixel (sx, sy) to (sh-1-sy, sx). The tests'
// reference for every copy that turns a surface.
#pragma once

#include <cstdint>

inline void upright_source(uint32_t quarters, uint32_t sw, uint32_t sh, uint32_t x, uint32_t y, uint32_t* sx,
                           uint32_t* sy) {
    switch (quarters) {
    case 1: *sx = y; *sy = sh - 1 - x; break;
    case 2: *sx = sw - 1 - x; *sy = sh - 1 - y; break;
    case 3: *sx = sw - 1 - y; *sy = x; break;
    default: *sx = x; *sy = y; break;
    }
}
