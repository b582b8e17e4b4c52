// The NUT writer of a build without libavformat (the Windows build): there
// is none, and opening one says so.
#include "tools/peek/peek_nut.h"

struct peek_nut {};

int peek_nut_available() { return 0; }

int peek_nut_open(const peek_stream_sink*, uint32_t, uint32_t, uint32_t, peek_nut** out, std::string* why) {
    *out = nullptr;
    *why = "this build of deskring-peek writes no NUT (it has no libavformat: the Linux build with "
           "libavformat-dev has it); use the raw stream and ffmpeg's rawvideo options";
    return -1;
}

int peek_nut_write(peek_nut*, const void*, size_t, uint64_t) { return PEEK_WRITE_FAILED; }

int peek_nut_close(peek_nut*, int) { return PEEK_WRITE_OK; }
