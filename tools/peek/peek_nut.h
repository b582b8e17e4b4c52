// `deskring-peek stream --format nut`: frames in NUT, ffmpeg's own simple
// container, so that `| ffplay -` and `| ffmpeg -i - out.mp4` need no
// options: one rawvideo bgr0 stream of the first frame's size, each frame a
// packet stamped with the producer's publication time (relative to the
// stream's first frame, in microseconds). Muxed by libavformat (Debian:
// libavformat-dev) where the build has it (peek_nut_av.cpp); a build
// without it (the cross build) has peek_nut_none.cpp, whose open says so.
//
// Callers: the tool's main thread. A peek_nut belongs to its caller from
// open to close; the sink is the caller's and must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/peek/peek_os.h"
#include "tools/peek/peek_stream.h"

struct peek_nut;

// 1 when this build can write NUT.
int peek_nut_available();

// Begins a stream of width x height frames at up to fps (the rate ffmpeg is
// told to expect) and writes its header to the sink. 0: *out is open;
// otherwise a PEEK_WRITE_* result (PEEK_WRITE_CLOSED: the reader went away)
// or -1 with *why saying what failed.
int peek_nut_open(const peek_stream_sink* sink, uint32_t width, uint32_t height, uint32_t fps, peek_nut** out,
                  std::string* why);

// One frame of the stream's size (height rows of width * 4 bytes), published
// at timestamp_ns (the producer's clock). A PEEK_WRITE_* result.
int peek_nut_write(peek_nut* nut, const void* pixels, size_t bytes, uint64_t timestamp_ns);

// Ends the stream: with `trailer`, its index and end are written (a reader
// that went away is not written to any more); then everything is released.
// A PEEK_WRITE_* result of the trailer. Null is ignored.
int peek_nut_close(peek_nut* nut, int trailer);
