// The NUT writer over libavformat: its NUT muxer, writing through an I/O
// context whose writes go to the stream's sink.
#include "tools/peek/peek_nut.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

struct peek_nut {
    const peek_stream_sink* sink;
    AVFormatContext* oc;
    AVIOContext* io;
    AVStream* st;
    int sink_result;       // the sink's last answer: PEEK_WRITE_*
    int header_written;
    uint64_t first_ns;     // the first frame's stamp: the stream's time 0
    int64_t last_pts;      // pts must grow; equal stamps are moved on by one tick
};

// Timestamps in microseconds: fine enough for any frame rate, coarse enough
// for days of stream in 64 bits.
static const AVRational NUT_TIME_BASE = {1, 1000000};
static const int IO_BUFFER_BYTES = 1 << 16;

int peek_nut_available() { return 1; }

static int nut_io_write(void* opaque, uint8_t* buf, int size) {
    peek_nut* n = static_cast<peek_nut*>(opaque);
    if (n->sink_result != PEEK_WRITE_OK) return AVERROR(EPIPE);
    n->sink_result = n->sink->write(n->sink->ctx, buf, (size_t)size);
    return n->sink_result == PEEK_WRITE_OK ? size : AVERROR(EPIPE);
}

static void nut_free(peek_nut* n) {
    if (n->io) {
        av_freep(&n->io->buffer);
        avio_context_free(&n->io);
    }
    if (n->oc) {
        n->oc->pb = nullptr;
        avformat_free_context(n->oc);
    }
    delete n;
}

static int nut_failed(peek_nut* n, int err, const char* what, std::string* why) {
    const int closed = n->sink_result;
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof text);
    *why = std::string(what) + ": " + text;
    nut_free(n);
    return closed != PEEK_WRITE_OK ? closed : -1;
}

int peek_nut_open(const peek_stream_sink* sink, uint32_t width, uint32_t height, uint32_t fps, peek_nut** out,
                  std::string* why) {
    *out = nullptr;
    peek_nut* n = new peek_nut();
    n->sink = sink;
    n->sink_result = PEEK_WRITE_OK;
    int rc = avformat_alloc_output_context2(&n->oc, nullptr, "nut", nullptr);
    if (rc < 0 || !n->oc) return nut_failed(n, rc < 0 ? rc : AVERROR(ENOMEM), "the NUT muxer", why);
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(IO_BUFFER_BYTES));
    n->io = buffer ? avio_alloc_context(buffer, IO_BUFFER_BYTES, 1, n, nullptr, nut_io_write, nullptr) : nullptr;
    if (!n->io) {
        av_free(buffer);
        return nut_failed(n, AVERROR(ENOMEM), "the output", why);
    }
    // A pipe: no seeking back to fill in sizes or an index. Direct: a
    // frame's bytes go to the sink in one write instead of through the
    // buffer in pieces (the muxer's small headers are still buffered).
    n->io->seekable = 0;
    n->io->direct = 1;
    n->oc->pb = n->io;
    n->oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    n->st = avformat_new_stream(n->oc, nullptr);
    if (!n->st) return nut_failed(n, AVERROR(ENOMEM), "the video stream", why);
    AVCodecParameters* par = n->st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_RAWVIDEO;
    par->format = AV_PIX_FMT_BGR0;  // blue, green, red, a fourth byte that is no alpha
    par->codec_tag = avcodec_pix_fmt_to_codec_tag(AV_PIX_FMT_BGR0);
    par->width = (int)width;
    par->height = (int)height;
    n->st->time_base = NUT_TIME_BASE;
    // fps is a cap, not the rate: the stamps carry the timing.
    n->st->avg_frame_rate = AVRational{(int)(fps ? fps : 30), 1};
    rc = avformat_write_header(n->oc, nullptr);
    if (rc < 0) return nut_failed(n, rc, "the NUT header", why);
    avio_flush(n->io);
    if (n->sink_result != PEEK_WRITE_OK) return nut_failed(n, AVERROR(EPIPE), "the NUT header", why);
    n->header_written = 1;
    n->last_pts = -1;
    *out = n;
    return 0;
}

int peek_nut_write(peek_nut* n, const void* pixels, size_t bytes, uint64_t timestamp_ns) {
    if (n->sink_result != PEEK_WRITE_OK) return n->sink_result;
    if (n->last_pts < 0) n->first_ns = timestamp_ns;
    const uint64_t since = timestamp_ns >= n->first_ns ? timestamp_ns - n->first_ns : 0;
    int64_t pts = av_rescale_q((int64_t)(since / 1000u), NUT_TIME_BASE, n->st->time_base);
    if (pts <= n->last_pts) pts = n->last_pts + 1;
    n->last_pts = pts;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return PEEK_WRITE_FAILED;
    // The frame's own bytes, not copied: av_write_frame writes them out
    // before it returns.
    pkt->data = static_cast<uint8_t*>(const_cast<void*>(pixels));
    pkt->size = (int)bytes;
    pkt->stream_index = n->st->index;
    pkt->pts = pkt->dts = pts;
    pkt->flags |= AV_PKT_FLAG_KEY;
    const int rc = av_write_frame(n->oc, pkt);
    av_packet_free(&pkt);
    if (rc >= 0) avio_flush(n->io);  // each frame leaves at once, for a live viewer
    if (n->sink_result != PEEK_WRITE_OK) return n->sink_result;
    return rc < 0 ? PEEK_WRITE_FAILED : PEEK_WRITE_OK;
}

int peek_nut_close(peek_nut* n, int trailer) {
    if (!n) return PEEK_WRITE_OK;
    int result = n->sink_result;
    if (trailer && n->header_written && result == PEEK_WRITE_OK) {
        const int rc = av_write_trailer(n->oc);
        avio_flush(n->io);
        result = n->sink_result != PEEK_WRITE_OK ? n->sink_result : rc < 0 ? PEEK_WRITE_FAILED : PEEK_WRITE_OK;
    }
    nut_free(n);
    return result;
}
