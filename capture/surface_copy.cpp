#include "capture/surface_copy.h"

#include <cstddef>
#include <cstring>
#include <emmintrin.h>

#include "capture/scrgb.h"
#include "capture/surface_turn_avx2.h"
#include "presenter/frame_shape.h"
#include "shared_region/frame_copy.h"

// The tiles of a quarter turn, in upright pixels (multiples of 4): 512 wide
// and 16 high. Each tile reads 512 source rows of 16 pixels, one cache line
// each (the whole line is used within the tile, so no source line is fetched
// twice), and writes 16 upright rows of 2 KiB in order, four at a time, so
// that the streaming stores fill whole lines. 64 KiB in all, in the
// second-level cache. The source side sets the pace (lines a row apart come
// from memory at about half the rate of a sequential read), so each tile asks
// for the next tile's source lines while its own second and third bands run
// on lines already fetched. The tiles go down one upright column of tiles
// before the next: the tiles of a column read the same 512 source rows, the
// next line of each, so those rows' pages stay in the TLB from tile to tile,
// where across a row of tiles every source row's page would be walked again.
static const uint32_t SURFACE_TILE_W = 512;
static const uint32_t SURFACE_TILE_H = 16;

// Chosen during static initialisation, before main and before any thread of
// the program exists, as frame_copy_stream's form is.
int surface_turn_wide = frame_copy_have_avx2();

void surface_upright_size(const surface_view* src, uint32_t* width, uint32_t* height) {
    int quarter = src->turn == SURFACE_TURN_90 || src->turn == SURFACE_TURN_270;
    *width = quarter ? src->height : src->width;
    *height = quarter ? src->width : src->height;
}

void surface_copy_straight(const surface_view* src, uint8_t* dst, uint32_t width, uint32_t height) {
    size_t row = (size_t)width * 4;
    const uint8_t* from = src->pixels;
    if ((size_t)src->stride == row) {
        frame_copy_stream(dst, from, row * height);
        return;
    }
    for (uint32_t y = 0; y < height; y++) {
        frame_copy_stream(dst, from, row);
        from += src->stride;
        dst += row;
    }
}

// Where upright pixel (x, y) comes from, for a surface of W x H as delivered:
//   90:  (y, H-1-x)      180: (W-1-x, H-1-y)      270: (W-1-y, x)
template <uint32_t TURN> static inline const uint8_t* surface_source(const surface_view* s, uint32_t x, uint32_t y) {
    uint32_t sx = TURN == SURFACE_TURN_90 ? y : TURN == SURFACE_TURN_180 ? s->width - 1 - x : s->width - 1 - y;
    uint32_t sy = TURN == SURFACE_TURN_90 ? s->height - 1 - x : TURN == SURFACE_TURN_180 ? s->height - 1 - y : x;
    return s->pixels + (size_t)sy * s->stride + (size_t)sx * 4;
}

template <uint32_t TURN>
static inline void surface_turn_pixel(const surface_view* s, uint8_t* dst, uint32_t width, uint32_t x, uint32_t y) {
    memcpy(dst + ((size_t)y * width + x) * 4, surface_source<TURN>(s, x, y), 4);
}

static inline __m128i surface_load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Streaming stores where the destination allows (16-byte aligned, as it is
// whenever the upright width is a multiple of 4): the frame is far larger
// than the caches, and the written lines are not read again here.
template <bool STREAM> static inline void surface_put(uint8_t* p, __m128i v) {
    if (STREAM)
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
static inline void surface_store(uint8_t* p, __m128i v) {
    if (((uintptr_t)p & 15) == 0)
        surface_put<true>(p, v);
    else
        surface_put<false>(p, v);
}

// A run of 4 x 4 upright blocks along four upright rows: `blocks` blocks from
// `out` (rows `row` bytes apart) rightwards. Upright column x + k of a block
// is one source row, four pixels of it from `src` + k x `step`: for 90 the
// source rows go upwards (step -stride) and give the four upright rows in
// order; for 270 they go downwards (step +stride) and give them in reverse.
// Four loads, a transpose, four stores per block.
template <uint32_t TURN, bool STREAM>
static void surface_turn_run(const uint8_t* src, ptrdiff_t step, uint8_t* out, size_t row, uint32_t blocks,
                             const uint8_t* ahead, uint32_t ahead_rows) {
    for (uint32_t b = 0; b < blocks; b++, src += 4 * step, out += 16) {
        if (b < ahead_rows / 2) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + step), _MM_HINT_T0);
            ahead += 2 * step;
        }
        __m128i r0 = surface_load(src);
        __m128i r1 = surface_load(src + step);
        __m128i r2 = surface_load(src + 2 * step);
        __m128i r3 = surface_load(src + 3 * step);
        __m128i t0 = _mm_unpacklo_epi32(r0, r1);  // r0[0] r1[0] r0[1] r1[1]
        __m128i t1 = _mm_unpacklo_epi32(r2, r3);
        __m128i t2 = _mm_unpackhi_epi32(r0, r1);  // r0[2] r1[2] r0[3] r1[3]
        __m128i t3 = _mm_unpackhi_epi32(r2, r3);
        __m128i c0 = _mm_unpacklo_epi64(t0, t1);  // r0[0] r1[0] r2[0] r3[0]
        __m128i c1 = _mm_unpackhi_epi64(t0, t1);
        __m128i c2 = _mm_unpacklo_epi64(t2, t3);
        __m128i c3 = _mm_unpackhi_epi64(t2, t3);
        surface_put<STREAM>(out + 0 * row, TURN == SURFACE_TURN_90 ? c0 : c3);
        surface_put<STREAM>(out + 1 * row, TURN == SURFACE_TURN_90 ? c1 : c2);
        surface_put<STREAM>(out + 2 * row, TURN == SURFACE_TURN_90 ? c2 : c1);
        surface_put<STREAM>(out + 3 * row, TURN == SURFACE_TURN_90 ? c3 : c0);
    }
}

// The tile walk: whole blocks inside each tile (8 x 8 where surface_turn_wide
// says so, else 4 x 4), single pixels at the right and bottom edges of the
// frame. Each tile is walked in bands of the block's height, and two of them
// ask for the next tile's source lines along their runs.
template <uint32_t TURN> static void surface_turn_tiles(const surface_view* s, uint8_t* dst, uint32_t width, uint32_t height) {
    size_t row = (size_t)width * 4;
    ptrdiff_t step = TURN == SURFACE_TURN_90 ? -(ptrdiff_t)s->stride : (ptrdiff_t)s->stride;
    const uint32_t side = surface_turn_wide ? 8 : 4;  // the block's side
    bool stream = (((uintptr_t)dst | row) & (side * 4 - 1)) == 0;
    for (uint32_t tx = 0; tx < width; tx += SURFACE_TILE_W) {
        uint32_t x_end = width - tx < SURFACE_TILE_W ? width : tx + SURFACE_TILE_W;
        uint32_t blocks = (x_end - tx) / side;
        for (uint32_t ty = 0; ty < height; ty += SURFACE_TILE_H) {
            uint32_t y_end = height - ty < SURFACE_TILE_H ? height : ty + SURFACE_TILE_H;
            // The next tile's source lines: the tile below, or the top of the
            // next column.
            int below = height - ty > SURFACE_TILE_H;
            uint32_t nx = below ? tx : x_end, ny = below ? ty + SURFACE_TILE_H : 0;
            uint32_t n_end = width - nx < SURFACE_TILE_W ? width : nx + SURFACE_TILE_W;
            int have_next = nx < width && ny + SURFACE_TILE_H <= height && n_end - nx >= 4;
            // The bands that ask for them, half the lines each: 1 and 2 of
            // four 4-high bands, both 8-high ones.
            uint32_t first = side == 8 ? 0 : 1, asking = 2;
            uint32_t y = ty;
            for (; y + side <= y_end; y += side) {
                // The block's first source pixel: upright (tx, y) for 90,
                // (tx, y + side - 1) for 270.
                const uint8_t* src = surface_source<TURN>(s, tx, TURN == SURFACE_TURN_90 ? y : y + side - 1);
                uint8_t* out = dst + (size_t)y * row + (size_t)tx * 4;
                uint32_t band = (y - ty) / side;
                const uint8_t* ahead = NULL;
                uint32_t ahead_rows = 0;
                if (have_next && band >= first && band < first + asking) {
                    uint32_t all = n_end - nx, share = all / asking;
                    uint32_t from = nx + (band - first) * share;
                    ahead = surface_source<TURN>(s, from, TURN == SURFACE_TURN_90 ? ny : ny + SURFACE_TILE_H - 1);
                    ahead_rows = band + 1 == first + asking ? all - (band - first) * share : share;
                }
                if (side == 8)
                    surface_turn_run8_avx2(TURN == SURFACE_TURN_270, stream, src, step, out, row, blocks, ahead,
                                           ahead_rows);
                else if (stream)
                    surface_turn_run<TURN, true>(src, step, out, row, blocks, ahead, ahead_rows);
                else
                    surface_turn_run<TURN, false>(src, step, out, row, blocks, ahead, ahead_rows);
                for (uint32_t x = tx + blocks * side; x < x_end; x++)
                    for (uint32_t k = 0; k < side; k++) surface_turn_pixel<TURN>(s, dst, width, x, y + k);
            }
            for (; y < y_end; y++)
                for (uint32_t x = tx; x < x_end; x++) surface_turn_pixel<TURN>(s, dst, width, x, y);
        }
    }
}

// A half turn keeps rows whole: upright row y is source row H-1-y read
// backwards, so both sides are walked in order, as a straight copy walks them.
static void surface_turn_half(const surface_view* s, uint8_t* dst, uint32_t width, uint32_t height) {
    for (uint32_t y = 0; y < height; y++) {
        uint8_t* out = dst + (size_t)y * width * 4;
        const uint8_t* row = s->pixels + (size_t)(s->height - 1 - y) * s->stride;
        uint32_t x = 0;
        for (; x + 4 <= width; x += 4) {
            __m128i v = surface_load(row + (size_t)(s->width - 4 - x) * 4);
            surface_store(out + (size_t)x * 4, _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3)));
        }
        for (; x < width; x++) memcpy(out + (size_t)x * 4, row + (size_t)(s->width - 1 - x) * 4, 4);
    }
}

void surface_copy_turned(const surface_view* src, uint8_t* dst, uint32_t width, uint32_t height) {
    switch (src->turn) {
    case SURFACE_TURN_90: surface_turn_tiles<SURFACE_TURN_90>(src, dst, width, height); break;
    case SURFACE_TURN_180:
        if (surface_turn_wide)
            surface_turn_half_avx2(src->pixels, src->stride, src->width, src->height, dst, width, height);
        else
            surface_turn_half(src, dst, width, height);
        break;
    case SURFACE_TURN_270: surface_turn_tiles<SURFACE_TURN_270>(src, dst, width, height); break;
    default: surface_copy_straight(src, dst, width, height); break;
    }
}

// Upright pixel (x, y) of a turned surface of W x H comes from source pixel
// (sx, sy), as surface_source gives it.
static void surface_source_xy(uint32_t turn, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t* sx, uint32_t* sy) {
    switch (turn) {
    case SURFACE_TURN_90: *sx = y; *sy = h - 1 - x; break;
    case SURFACE_TURN_180: *sx = w - 1 - x; *sy = h - 1 - y; break;
    default: *sx = w - 1 - y; *sy = x; break;  // SURFACE_TURN_270
    }
}

void surface_convert_upright(const surface_view* src, uint8_t* dst, uint32_t width, uint32_t height) {
    const size_t px = 8;  // bytes per FP16 pixel
    if (src->turn != SURFACE_TURN_90 && src->turn != SURFACE_TURN_180 && src->turn != SURFACE_TURN_270) {
        scrgb_convert(src->colour, src->white_scale, src->pixels, src->stride, dst, (size_t)width * 4, width, height);
        return;
    }
    const uint32_t T = 64;
    uint8_t tile[64 * 64 * 4];  // the converted source rectangle of one tile, rows sw x 4 bytes
    for (uint32_t ty = 0; ty < height; ty += T) {
        uint32_t th = height - ty < T ? height - ty : T;
        for (uint32_t tx = 0; tx < width; tx += T) {
            uint32_t tw = width - tx < T ? width - tx : T;
            // The source rectangle the tile comes from: the images of its corners.
            uint32_t ax, ay, bx, by;
            surface_source_xy(src->turn, src->width, src->height, tx, ty, &ax, &ay);
            surface_source_xy(src->turn, src->width, src->height, tx + tw - 1, ty + th - 1, &bx, &by);
            uint32_t sx0 = ax < bx ? ax : bx, sy0 = ay < by ? ay : by;
            uint32_t sw = (ax < bx ? bx - ax : ax - bx) + 1, sh = (ay < by ? by - ay : ay - by) + 1;
            scrgb_convert(src->colour, src->white_scale, src->pixels + (size_t)sy0 * src->stride + (size_t)sx0 * px,
                          src->stride, tile, (size_t)sw * 4, sw, sh);
            for (uint32_t y = ty; y < ty + th; y++) {
                uint8_t* out = dst + ((size_t)y * width + tx) * 4;
                for (uint32_t x = tx; x < tx + tw; x++, out += 4) {
                    uint32_t sx, sy;
                    surface_source_xy(src->turn, src->width, src->height, x, y, &sx, &sy);
                    memcpy(out, tile + ((size_t)(sy - sy0) * sw + (sx - sx0)) * 4, 4);
                }
            }
        }
    }
}

// The copy steps by kind of surface: the format first, then the turn.
void surface_copy_upright(const surface_view* src, uint8_t* dst, uint32_t width, uint32_t height) {
    if (src->format == SURFACE_SCRGB16 && src->colour) {
        surface_convert_upright(src, dst, width, height);
        return;
    }
    if (src->turn == SURFACE_TURN_90 || src->turn == SURFACE_TURN_180 || src->turn == SURFACE_TURN_270)
        surface_copy_turned(src, dst, width, height);
    else
        surface_copy_straight(src, dst, width, height);
}

// Upright pixel (x, y) of a surface of W x H as delivered comes from source
// pixel (sx, sy); any turn value but the three quarter turns is straight.
static void surface_source_any(uint32_t turn, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t* sx,
                               uint32_t* sy) {
    if (turn == SURFACE_TURN_90 || turn == SURFACE_TURN_180 || turn == SURFACE_TURN_270) {
        surface_source_xy(turn, w, h, x, y, sx, sy);
    } else {
        *sx = x;
        *sy = y;
    }
}

// A whole tile's kept pixels, averaged in the surface's own orientation
// (`kept`, kw x kh), turned out into the tile's tw x th kept pixels at
// (tx, ty) of the frame.
static void surface_scale_turn_out(uint32_t turn, const uint8_t* kept, uint32_t kw, uint32_t kh, uint8_t* dst,
                                   size_t dst_w, uint32_t tx, uint32_t ty, uint32_t tw, uint32_t th) {
    const uint32_t* k = reinterpret_cast<const uint32_t*>(kept);
    for (uint32_t y = 0; y < th; y++) {
        uint32_t* out = reinterpret_cast<uint32_t*>(dst) + (size_t)(ty + y) * dst_w + tx;
        // Kept pixel x of this row comes from `at` + x * `step` of the tile.
        uint32_t kx, ky;
        surface_source_any(turn, kw, kh, 0, y, &kx, &ky);
        ptrdiff_t at = (ptrdiff_t)ky * kw + kx, step;
        switch (turn) {
        case SURFACE_TURN_90: step = -(ptrdiff_t)kw; break;   // (y, H-1-x)
        case SURFACE_TURN_180: step = -1; break;              // (W-1-x, H-1-y)
        case SURFACE_TURN_270: step = (ptrdiff_t)kw; break;   // (W-1-y, x)
        default: step = 1; break;
        }
        for (uint32_t x = 0; x < tw; x++, at += step) out[x] = k[at];
    }
}

// A scaled frame out of a turned or advanced-colour surface, in tiles of at
// most 256 x 32 source pixels (rows of 1 KiB read in order, as the surface
// lies in memory), walked in the surface's memory order. An upright box is a
// box of the delivered surface too (a turn maps rectangles onto rectangles).
// A tile whose boxes are all whole is averaged (8-bit) or averaged and
// converted (FP16, scrgb_convert_box) straight out of the surface in its own
// orientation, then turned out; the tiles at the right and bottom edges,
// whose last boxes may be narrower, take each box from its two corners.
static void surface_scale_tiles(const surface_view* src, uint8_t* dst, const frame_shape* shape) {
    const uint32_t n = shape->scale;
    const uint32_t SRC_W = 256, SRC_H = 32;  // the source rectangle's limits, as delivered
    int quarter = src->turn == SURFACE_TURN_90 || src->turn == SURFACE_TURN_270;
    // Kept pixels a tile has across and down: n <= FRAME_SHAPE_MAX_SCALE, so at least 2.
    const uint32_t TW = (quarter ? SRC_H : SRC_W) / n, TH = (quarter ? SRC_W : SRC_H) / n;
    const uint32_t uw = shape->src_w, uh = shape->src_h;
    int convert = src->format == SURFACE_SCRGB16 && src->colour;
    const size_t px = convert ? 8 : 4;  // bytes per delivered pixel
    uint8_t kept[SRC_W * SRC_H];        // a whole tile's kept pixels (at most a quarter), the surface's way up
    // Along the surface's rows first: for a quarter turn that is down an
    // upright column of tiles, so the rows of a band are read on from one
    // tile to the next.
    const uint32_t across = (shape->w + TW - 1) / TW, down = (shape->h + TH - 1) / TH;
    const uint32_t outer = quarter ? across : down, inner = quarter ? down : across;
    for (uint32_t a = 0; a < outer; a++) {
        for (uint32_t b = 0; b < inner; b++) {
            uint32_t tx = (quarter ? a : b) * TW, ty = (quarter ? b : a) * TH;
            uint32_t th = shape->h - ty < TH ? shape->h - ty : TH;
            uint32_t uy1 = (ty + th) * n < uh ? (ty + th) * n : uh;
            uint32_t tw = shape->w - tx < TW ? shape->w - tx : TW;
            uint32_t ux1 = (tx + tw) * n < uw ? (tx + tw) * n : uw;
            if (ux1 == (tx + tw) * n && uy1 == (ty + th) * n) {
                uint32_t ax, ay, bx, by;
                surface_source_any(src->turn, src->width, src->height, tx * n, ty * n, &ax, &ay);
                surface_source_any(src->turn, src->width, src->height, ux1 - 1, uy1 - 1, &bx, &by);
                uint32_t sx0 = ax < bx ? ax : bx, sy0 = ay < by ? ay : by;
                uint32_t sw = (ax < bx ? bx - ax : ax - bx) + 1, sh = (ay < by ? by - ay : ay - by) + 1;
                const uint8_t* from = src->pixels + (size_t)sy0 * src->stride + (size_t)sx0 * px;
                frame_shape local = {sw, sh, n, sw / n, sh / n};
                if (convert)
                    scrgb_convert_box(src->colour, src->white_scale, from, src->stride, sw, sh, n, kept,
                                      (size_t)local.w * 4);
                else
                    frame_box_average(from, src->stride, &local, kept);
                surface_scale_turn_out(src->turn, kept, local.w, local.h, dst, shape->w, tx, ty, tw, th);
                continue;
            }
            for (uint32_t y = ty; y < ty + th; y++) {
                uint32_t by1 = (y + 1) * n < uh ? (y + 1) * n : uh;
                uint8_t* out = dst + ((size_t)y * shape->w + tx) * 4;
                for (uint32_t x = tx; x < tx + tw; x++, out += 4) {
                    uint32_t bx1 = (x + 1) * n < uw ? (x + 1) * n : uw;
                    uint32_t cx, cy, dx, dy;
                    surface_source_any(src->turn, src->width, src->height, x * n, y * n, &cx, &cy);
                    surface_source_any(src->turn, src->width, src->height, bx1 - 1, by1 - 1, &dx, &dy);
                    uint32_t x0 = cx < dx ? cx : dx, y0 = cy < dy ? cy : dy;
                    uint32_t bw = (cx < dx ? dx - cx : cx - dx) + 1, bh = (cy < dy ? dy - cy : cy - dy) + 1;
                    const uint8_t* box = src->pixels + (size_t)y0 * src->stride + (size_t)x0 * px;
                    if (convert) {
                        scrgb_convert_box_pixel_plain(src->colour, src->white_scale, box, src->stride, bw, bh, out);
                        continue;
                    }
                    frame_shape one = {bw, bh, bw > bh ? bw : bh, 1, 1};  // one box: the whole of it
                    frame_box_average(box, src->stride, &one, out);
                }
            }
        }
    }
}

int surface_copy_rect(const surface_view* src, uint8_t* dst, uint32_t dst_w, const pixel_rect* r) {
    if (src->format == SURFACE_SCRGB16) return 0;
    const size_t row = (size_t)dst_w * 4;
    for (int32_t y = r->y; y < r->y + r->h; y++) {
        uint8_t* out = dst + (size_t)y * row + (size_t)r->x * 4;
        switch (src->turn) {
        case SURFACE_TURN_90:
            for (int32_t x = r->x; x < r->x + r->w; x++, out += 4) memcpy(out, surface_source<SURFACE_TURN_90>(src, x, y), 4);
            break;
        case SURFACE_TURN_180:
            for (int32_t x = r->x; x < r->x + r->w; x++, out += 4)
                memcpy(out, surface_source<SURFACE_TURN_180>(src, x, y), 4);
            break;
        case SURFACE_TURN_270:
            for (int32_t x = r->x; x < r->x + r->w; x++, out += 4)
                memcpy(out, surface_source<SURFACE_TURN_270>(src, x, y), 4);
            break;
        default:
            memcpy(out, src->pixels + (size_t)y * src->stride + (size_t)r->x * 4, (size_t)r->w * 4);
            break;
        }
    }
    return 1;
}

void surface_copy_shaped(const surface_view* src, uint8_t* dst, const frame_shape* shape) {
    if (shape->scale <= 1) {
        surface_copy_upright(src, dst, shape->w, shape->h);
        return;
    }
    int turned = src->turn == SURFACE_TURN_90 || src->turn == SURFACE_TURN_180 || src->turn == SURFACE_TURN_270;
    int convert = src->format == SURFACE_SCRGB16 && src->colour;
    if (turned)
        surface_scale_tiles(src, dst, shape);
    else if (convert)
        scrgb_convert_box(src->colour, src->white_scale, src->pixels, src->stride, shape->src_w, shape->src_h,
                          shape->scale, dst, (size_t)shape->w * 4);
    else
        frame_box_average(src->pixels, src->stride, shape, dst);
}

void surface_fill_shaped(const present_fill_source* src, uint8_t* dst, const frame_shape* shape) {
    surface_copy_shaped(&src->view, dst, shape);
}

int surface_fill_rect(const present_fill_source* src, uint8_t* dst, uint32_t dst_w, const pixel_rect* r) {
    return surface_copy_rect(&src->view, dst, dst_w, r);
}
