// `deskring-peek stream`: each newly published frame once, in frame-number
// order, as raw BGRx rows (width * 4 bytes each, top-down; the fourth byte
// carries no alpha) on standard
// output, for ffmpeg's rawvideo input. The size is the first frame's; a frame
// of another size ends the stream before any of its bytes are written, so
// what was written stays a well-formed stream of equal frames. Frames the
// reader was lapped on are skipped, never repeated.
//
// Callers: the tool's main thread; tests. A peek_stream belongs to its caller
// and holds the frame buffer between steps; the handle is the caller's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "deskring/deskring.h"

// Where a stream's bytes go: all n bytes, or a PEEK_WRITE_* result.
struct peek_stream_sink {
    int (*write)(void* ctx, const void* data, size_t n);
    void* ctx;
};

struct peek_stream {
    uint32_t width = 0;        // the stream's frame size, from its first frame; 0 before it
    uint32_t height = 0;
    uint32_t fps = 0;          // the rate announced in the ffmpeg options
    uint64_t last_frame = 0;   // frame_number of the last frame written; 0: none yet
    uint64_t frames = 0;       // frames written
    uint64_t skipped = 0;      // frames published after the stream's first one that it did not write
                               // (the reader was lapped), in all since the first frame
    uint64_t went_back = 0;    // times the producer's numbers went back and the stream resumed
    deskring_frame_info changed = {};  // the frame that ended the stream (PEEK_STEP_SIZE_CHANGED)
    deskring_frame_info writing = {};  // the frame the sink is being given (its stamp, for a container)
    bool nut = false;          // the sink writes NUT: the notes line names no rawvideo options
    std::vector<uint8_t> pixels;
};

enum peek_step_result {
    PEEK_STEP_WROTE = 0,        // one frame written
    PEEK_STEP_IDLE = 1,         // nothing newer within the wait
    PEEK_STEP_CLOSED = 2,       // the reader closed the pipe: the end, quietly
    PEEK_STEP_SIZE_CHANGED = 3, // a frame of another size: the stream must end
    PEEK_STEP_WRITE_FAILED = 4, // standard output failed otherwise
    PEEK_STEP_READ_FAILED = 5   // the library's code in *read_code
};

// Waits up to wait_ms for a frame newer than the last one written and writes
// it to `sink`. Before the first frame's bytes, `notes` (may be null) gets
// the line of ffmpeg input options that fit the stream (for NUT: that it
// needs none). With `stats` (may be
// null), one line per written frame: "frame_number=N skipped=K timestamp_ns=T".
// When the producer's frame numbers went back below the last one written (a
// producer restarted at the same place, or a number another consumer wrote
// into the header was taken), the stream resumes from the newest frame: one
// line on `notes` (always, when notes is given) and, with stats, the line
// "went_back from=N newest=M"; the step is then IDLE and the next one takes
// the newest frame.
int peek_stream_step(deskring* d, peek_stream* s, uint32_t wait_ms, const peek_stream_sink* sink, FILE* notes,
                     FILE* stats, int* read_code);

// The ffmpeg input options for frames of this size at this rate:
// "-f rawvideo -pix_fmt bgr0 -video_size WxH -framerate N
// -use_wallclock_as_timestamps 1 -i -". bgr0: the fourth byte carries no
// alpha (whatever the source left there). Each frame is stamped with the time
// ffmpeg reads it: a producer delivers fewer frames than its fps cap, so
// frames numbered at the nominal rate would play too fast; N only sets the
// time base the stamps are rounded to.
void peek_stream_ffmpeg_options(uint32_t width, uint32_t height, uint32_t fps, char* out, size_t cap);
