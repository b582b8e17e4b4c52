// The copy out of a mapped surface: every turn, sizes around the 4- and
// 8-pixel blocks and the tiles, padded strides, crops, destinations on and
// off the streaming stores' alignment, both forms of the quarter turn,
// against a plain pixel-by-pixel reference of where each upright pixel comes
// from.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "capture/scrgb.h"
#include "capture/surface_copy.h"
#include "shared_region/frame_copy.h"
#include "tests/support/upright.h"

namespace {

struct surface_case {
    uint32_t w, h;       // the surface as delivered
    uint32_t pad;        // bytes of padding after each row
    uint32_t crop_w, crop_h;  // 0: the whole upright frame
};

// The frame a case asks for: the upright size, or the crop when it is smaller.
void crop_of(const surface_view* view, const surface_case& c, uint32_t* w, uint32_t* h) {
    uint32_t uw, uh;
    surface_upright_size(view, &uw, &uh);
    *w = c.crop_w && c.crop_w < uw ? c.crop_w : uw;
    *h = c.crop_h && c.crop_h < uh ? c.crop_h : uh;
}

// Copies the case's frame out of `view` and counts the upright pixels that
// differ from `want` of the surface pixel the reference names; a guard pixel
// after the frame must stay untouched. The frame starts on a 32-byte boundary,
// or `skew` pixels past one.
size_t wrong_pixels(const surface_view* view, const surface_case& c, uint32_t turn,
                    const std::function<uint32_t(uint32_t sx, uint32_t sy)>& want, uint32_t skew = 0) {
    uint32_t w, h;
    crop_of(view, c, &w, &h);
    std::vector<uint32_t> room((size_t)w * h + 1 + 8 + skew, 0x5A5A5A5Au);
    size_t lead = ((32 - ((uintptr_t)room.data() & 31)) & 31) / 4 + skew;
    uint32_t* out = room.data() + lead;
    surface_copy_upright(view, reinterpret_cast<uint8_t*>(out), w, h);
    size_t wrong = 0;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t sx, sy;
            upright_source(turn, c.w, c.h, x, y, &sx, &sy);
            wrong += out[(size_t)y * w + x] != want(sx, sy);
        }
    EXPECT_EQ(out[(size_t)w * h], 0x5A5A5A5Au);
    return wrong;
}

class SurfaceCopyTest : public ::testing::Test {
protected:
    std::vector<uint8_t> surface;
    surface_view view;

    void make(const surface_case& c, uint32_t turn) {
        view.stride = c.w * 4 + c.pad;
        surface.assign((size_t)view.stride * c.h, 0xEE);  // padding bytes: 0xEE
        for (uint32_t y = 0; y < c.h; y++)
            for (uint32_t x = 0; x < c.w; x++) {
                uint32_t v = 0x80000000u | y << 16 | x;
                memcpy(&surface[(size_t)y * view.stride + x * 4], &v, 4);
            }
        view.pixels = surface.data();
        view.width = c.w;
        view.height = c.h;
        view.turn = turn;
        view.format = SURFACE_BGRA8;
        view.colour = nullptr;
        view.white_scale = 1.0f;
    }
};

TEST_F(SurfaceCopyTest, EveryTurnEqualsThePixelReference) {
    const surface_case cases[] = {
        {1, 1, 0, 0, 0},   {3, 5, 0, 0, 0},     {4, 4, 0, 0, 0},   {8, 8, 0, 0, 0},   {24, 40, 16, 0, 0},   {5, 3, 12, 0, 0},  {33, 65, 0, 0, 0},
        {64, 32, 4, 0, 0}, {67, 130, 60, 0, 0}, {40, 24, 0, 17, 9}, {130, 67, 0, 31, 66},
        {37, 1100, 8, 0, 0}, {37, 1100, 0, 1030, 35},  // quarter turns over three tiles across (the last one 76 wide), three down
    };
    const int saved = surface_turn_wide;
    for (int wide = 0; wide <= frame_copy_have_avx2(); wide++) {
        surface_turn_wide = wide;
        for (const surface_case& c : cases) {
            for (uint32_t turn = 0; turn < 5; turn++) {  // 4: no turn of meaning, copied straight
                SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pad " << c.pad << " turn " << turn
                                                << " 8x8 blocks " << wide);
                make(c, turn);
                uint32_t uw, uh;
                surface_upright_size(&view, &uw, &uh);
                bool quarter = turn == SURFACE_TURN_90 || turn == SURFACE_TURN_270;
                EXPECT_EQ(uw, quarter ? c.h : c.w);
                EXPECT_EQ(uh, quarter ? c.w : c.h);
                for (uint32_t skew : {0u, 1u, 4u}) {
                    SCOPED_TRACE(testing::Message() << "skew " << skew);
                    EXPECT_EQ(wrong_pixels(&view, c, turn,
                                           [](uint32_t sx, uint32_t sy) { return 0x80000000u | sy << 16 | sx; }, skew),
                              0u);
                }
            }
        }
    }
    surface_turn_wide = saved;
}

// An advanced-colour surface converts while it is copied, turned as the
// 8-bit one: each upright pixel is the conversion of the pixel the reference
// names (the conversion of one pixel is scrgb_convert_plain's, tested on its
// own), across the 64-pixel tiles, with padded strides and crops.
TEST(SurfaceConvertTest, EveryTurnOfAnFp16SurfaceEqualsThePixelReference) {
    static scrgb_table table;
    ASSERT_EQ(scrgb_table_build(&table), 0);
    const float scale = scrgb_scale(2500);
    const surface_case cases[] = {
        {1, 1, 0, 0, 0}, {5, 3, 16, 0, 0}, {64, 64, 0, 0, 0}, {65, 130, 8, 0, 0}, {131, 67, 0, 70, 65},
    };
    for (const surface_case& c : cases) {
        uint32_t stride = c.w * 8 + c.pad;
        std::vector<uint8_t> px((size_t)stride * c.h, 0x7C);  // padding: halves of 0x7C7C (NaN)
        for (uint32_t y = 0; y < c.h; y++)
            for (uint32_t x = 0; x < c.w; x++) {
                // Distinct halves per pixel, from black to above white.
                uint16_t h[4] = {(uint16_t)(0x2000 + x * 97 % 0x2400), (uint16_t)(0x2000 + y * 131 % 0x2400),
                                 (uint16_t)(0x3000 + (x ^ y) % 0x1000), 0x3C00};
                memcpy(&px[(size_t)y * stride + x * 8], h, 8);
            }
        for (uint32_t turn = 0; turn < 5; turn++) {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pad " << c.pad << " turn " << turn);
            surface_view view = {px.data(), stride, c.w, c.h, turn, SURFACE_SCRGB16, &table, scale};
            auto converted = [&](uint32_t sx, uint32_t sy) {
                uint32_t want;
                scrgb_convert_plain(&table, scale, &px[(size_t)sy * stride + sx * 8], 8,
                                    reinterpret_cast<uint8_t*>(&want), 4, 1, 1);
                return want;
            };
            EXPECT_EQ(wrong_pixels(&view, c, turn, converted), 0u);
        }
    }
}

}  // namespace
