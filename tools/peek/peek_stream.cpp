/*
 * Moves frames from a deskring to a sink one step at a time, with all progress kept in the
 * caller's peek_stream. Each step asks for a frame newer than last_frame, settles the stream's
 * size and rate on the first one, writes the pixels and only then advances the counters. The
 * caller repeats the step on WROTE or IDLE; the other results report an end or a failure.
 */
#include "tools/peek/peek_stream.h"

#include "tools/peek/peek_os.h"

void peek_stream_ffmpeg_options(uint32_t width, uint32_t height, uint32_t fps, char* out, size_t cap) {
    snprintf(out, cap, "-f rawvideo -pix_fmt bgr0 -video_size %ux%u -framerate %u -use_wallclock_as_timestamps 1 -i -", width, height, fps);
}

int peek_stream_step(deskring* d, peek_stream* s, uint32_t wait_ms, const peek_stream_sink* sink, FILE* notes,
                     FILE* stats, int* read_code) {
    // Grows the buffer on the first step only; later steps reuse it, so the wait and copy need no
    // new allocation.
    if (s->pixels.size() < (size_t)DESKRING_CONTRACT_SLOT_BYTES) s->pixels.resize((size_t)DESKRING_CONTRACT_SLOT_BYTES);
    deskring_frame_info info;
    int rc = deskring_read_next_frame(d, s->last_frame, wait_ms, s->pixels.data(), s->pixels.size(), &info);
    if (rc == DESKRING_TIMEOUT || rc == DESKRING_NO_FRAME || rc == DESKRING_BUSY) return PEEK_STEP_IDLE;
    if (rc == DESKRING_WENT_BACK) {
        // The frame waited for never comes: resume from the producer's newest.
        const uint64_t newest = info.frame_number;
        if (notes) {
            fprintf(notes, "peek: stream: frame numbers went back from %llu to %llu; resuming from the newest frame\n",
                    (unsigned long long)s->last_frame, (unsigned long long)newest);
            fflush(notes);
        }
        if (stats) {
            fprintf(stats, "went_back from=%llu newest=%llu\n", (unsigned long long)s->last_frame,
                    (unsigned long long)newest);
            fflush(stats);
        }
        s->went_back++;
        // One below the newest, so the next read accepts that frame itself: going back from 500 to
        // 12 stores 11, and 12 is then newer. The zero check keeps the unsigned subtraction from
        // wrapping.
        s->last_frame = newest > 0 ? newest - 1 : 0;
        return PEEK_STEP_IDLE;
    }
    if (rc != DESKRING_OK) {
        *read_code = rc;
        return PEEK_STEP_READ_FAILED;
    }
    // The library returns only frames newer than asked; a frame number that
    // went backwards (another producer at the address) would break the order.
    if (info.frame_number <= s->last_frame) return PEEK_STEP_IDLE;
    if (s->frames == 0) {
        s->width = info.width;
        s->height = info.height;
        // A rate the caller set beforehand is kept; otherwise the header's is used, or 30 if it
        // can't be read or is 0.
        if (s->fps == 0) {
            deskring_producer_header h;
            int hr = deskring_read_header(d, &h);
            s->fps = (hr == DESKRING_OK && h.fps > 0) ? h.fps : 30;
        }
        if (notes && s->nut) {
            fprintf(notes, "peek: stream %ux%u at up to %u fps as NUT (rawvideo bgr0, the producer's timestamps): "
                    "ffmpeg -i - or ffplay - need no options\n", s->width, s->height, s->fps);
            fflush(notes);
        } else if (notes) {
            char opts[160];
            peek_stream_ffmpeg_options(s->width, s->height, s->fps, opts, sizeof opts);
            fprintf(notes, "peek: stream %ux%u at up to %u fps; ffmpeg %s\n", s->width, s->height, s->fps, opts);
            fflush(notes);
        }
    } else if (info.width != s->width || info.height != s->height) {
        s->changed = info;
        return PEEK_STEP_SIZE_CHANGED;
    }
    // The library has checked stride == width * 4: the rows are packed as
    // rawvideo wants them.
    uint64_t bytes = (uint64_t)info.height * info.stride;
    // Set before the call so that a sink with access to this stream can read the frame's timestamp
    // while writing.
    s->writing = info;
    int wr = sink->write(sink->ctx, s->pixels.data(), (size_t)bytes);
    if (wr == PEEK_WRITE_CLOSED) return PEEK_STEP_CLOSED;
    if (wr != PEEK_WRITE_OK) return PEEK_STEP_WRITE_FAILED;
    // Going from frame 7 to 10 adds 2. The first frame is exempt, since its distance from 0 is not
    // a loss.
    if (s->frames > 0) s->skipped += info.frame_number - s->last_frame - 1;
    s->last_frame = info.frame_number;
    s->frames++;
    if (stats) {
        fprintf(stats, "frame_number=%llu skipped=%llu timestamp_ns=%llu\n", (unsigned long long)info.frame_number,
                (unsigned long long)s->skipped, (unsigned long long)info.timestamp_ns);
        fflush(stats);
    }
    return PEEK_STEP_WROTE;
}
