// The one copy a frame makes out of a mapped capture surface: from the
// surface as the platform delivers it into the presenter's capture buffer,
// upright, rows packed. A duplicated output that the user has turned (a
// portrait display) is delivered in the display's own, un-turned orientation;
// the copy turns it while copying, so published frames show the desktop as the
// user sees it and desktop coordinates (the cursor's) name the right pixel.
//
// surface_fill_shaped is the present_fill_fn that the duplication backend
// hands to present_submit_fill (presenter/presenter.h), over the mapped
// surface as the presenter's fill source; it runs on the capture
// thread under the presenter's frame_lock and reads the mapped surface only.
// A frame kept whole is surface_copy_upright's; one scaled down
// (presenter/frame_shape.h) is averaged in the same pass, box by box, out of
// the surface as delivered, and turned and converted in that pass too.
// It chooses one copy step by the view's format and turn: an advanced-colour
// surface is converted while it is copied (surface_convert_upright); the
// straight step is row
// copies; the turned steps walk the frame in tiles so that the lines read
// and the lines written stay in the cache while a tile is turned.
//
// Every step writes with streaming (weakly ordered) stores where it can, as
// frame_copy_stream does: a caller that publishes the rows issues
// store_fence() first (present_submit_fill does, before it counts the frame).
//
// Any thread; no state.
#pragma once

#include <cstdint>

// Quarter turns clockwise that make the delivered surface upright.
enum surface_turn : uint32_t {
    SURFACE_TURN_0 = 0,
    SURFACE_TURN_90 = 1,
    SURFACE_TURN_180 = 2,
    SURFACE_TURN_270 = 3,
};

// Pixel formats of a mapped surface.
enum surface_format : uint32_t {
    SURFACE_BGRA8 = 0,    // 32-bit blue, green, red, fourth byte: copied as they are
    SURFACE_SCRGB16 = 1,  // 64-bit FP16 red, green, blue, alpha (advanced colour): converted (capture/scrgb.h)
};

struct scrgb_table;

// A mapped surface: rows top-down `stride` bytes apart, `width` x `height`
// pixels as delivered, in `format`.
struct surface_view {
    const uint8_t* pixels;
    uint32_t stride;
    uint32_t width;
    uint32_t height;
    uint32_t turn;  // surface_turn; any other value copies straight
    uint32_t format;             // surface_format; any other value is taken as SURFACE_BGRA8
    const scrgb_table* colour;   // SURFACE_SCRGB16: the conversion's table
    float white_scale;           // SURFACE_SCRGB16: scrgb_scale of the SDR white level
};

// The upright frame's size: width and height exchanged for a quarter turn.
void surface_upright_size(const surface_view* src, uint32_t* width, uint32_t* height);

// Writes the top-left width x height pixels of the upright image into `dst`,
// rows width x 4 bytes apart. width and height are at most the upright size
// (a caller crops, never pads).
void surface_copy_upright(const surface_view* src, uint8_t* dst, uint32_t width, uint32_t height);

// The upright image in `shape` (whole, or each pixel the
// average of a shape->scale box of upright pixels, the upright image being
// shape->src_w x shape->src_h). An 8-bit surface's scaled frame is
// surface_copy_upright's whole frame, box-averaged (frame_box_average); an
// advanced-colour one is averaged in linear light before it is converted
// (scrgb_convert_box, its sums taken on the surface as delivered).
struct frame_shape;
void surface_copy_shaped(const surface_view* src, uint8_t* dst, const frame_shape* shape);

// Writes the pixels of upright rectangle r (inside
// the upright frame) into the same place of `dst`, rows dst_w x 4 bytes
// apart, turned as surface_copy_upright turns them; ordinary stores. 0: the
// view's format is not copied by rectangles (advanced colour), nothing
// written; 1: done.
struct pixel_rect;
int surface_copy_rect(const surface_view* src, uint8_t* dst, uint32_t dst_w, const pixel_rect* r);

// The presenter's fill source (presenter/presenter.h) of a mapped surface,
// and its present_fill_fn and present_fill_rect_fn: surface_copy_shaped and
// surface_copy_rect of the view.
struct present_fill_source {
    surface_view view;
};
void surface_fill_shaped(const present_fill_source* src, uint8_t* dst, const frame_shape* shape);
int surface_fill_rect(const present_fill_source* src, uint8_t* dst, uint32_t dst_w, const pixel_rect* r);

// 1: the turned steps' AVX2 forms (quarter turns in blocks of 8 x 8 pixels,
// the half turn 16 pixels a step), 0: the SSE2 forms (4 x 4 blocks, 4 pixels
// a step). Set before main to 1 where the processor and the operating system
// have AVX2 (frame_copy_have_avx2); tests set it to 0 to walk the other form.
extern int surface_turn_wide;

// The two steps surface_copy_upright chooses between, for the benchmark.
void surface_copy_straight(const surface_view* src, uint8_t* dst, uint32_t width, uint32_t height);
void surface_copy_turned(const surface_view* src, uint8_t* dst, uint32_t width, uint32_t height);
// The converting step of an SURFACE_SCRGB16 surface: straight rows convert
// straight into `dst` (ordinary stores); a turned surface is walked in tiles
// of 64 x 64 upright pixels, each tile's source rectangle converted into a
// local buffer and turned out of it.
void surface_convert_upright(const surface_view* src, uint8_t* dst, uint32_t width, uint32_t height);
