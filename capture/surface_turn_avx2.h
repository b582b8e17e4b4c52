// The turned copies' steps for processors with AVX2: the quarter turn's run
// of 8 x 8 blocks (the inner loop of surface_copy.cpp's tile walk, eight
// upright rows at a time) and the half turn, in their own file so that only
// they are compiled for AVX2. Called only by surface_copy.cpp, and only where
// frame_copy_have_avx2() says 1.
//
// Threads: any; no state.
#pragma once

#include <cstddef>
#include <cstdint>

// `blocks` blocks of 8 x 8 upright pixels from `out` rightwards (upright rows
// `row` bytes apart). Upright column x + k of a block is eight pixels of one
// source row, from src + k x step: for 90 (turn270 0) step is minus the
// stride and element j of each is upright row j; for 270 (turn270 1) step is
// the stride and element j is upright row 7 - j. stream 1: `out` and `row`
// are multiples of 32 and the stores are streaming ones. `ahead`,
// `ahead_rows`: source lines of the next tile, asked for along the run.
void surface_turn_run8_avx2(int turn270, int stream, const uint8_t* src, ptrdiff_t step, uint8_t* out, size_t row,
                            uint32_t blocks, const uint8_t* ahead, uint32_t ahead_rows);

// The half turn of a surface of src_width x src_height pixels, rows `stride`
// bytes apart: upright row y is source row src_height - 1 - y read backwards.
// Writes the top-left width x height upright pixels into `dst`, rows width x
// 4 bytes apart, with streaming stores where dst and the row are multiples of
// 32 bytes.
void surface_turn_half_avx2(const uint8_t* pixels, uint32_t stride, uint32_t src_width, uint32_t src_height,
                            uint8_t* dst, uint32_t width, uint32_t height);
