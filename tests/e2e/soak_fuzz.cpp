// soak_fuzz: a hostile control writer. For a while it writes the control
// block of a running producer, in episodes picked at random: correct writes
// (command 1, 2, 0 and values outside them, fps 0, 1, large and all ones,
// cursor toggles, new request tokens, reserved words, seq jumps and wrap),
// words changed without an odd seq, back-to-back writes with no wait, seq
// left odd for seconds and then made even, and a writer killed halfway (a
// child process that makes seq odd, changes words and is terminated; the next
// writer takes the odd seq over). It must be the only control writer.
// With --scribble it also writes into the producer header, which only the
// producer should write: slot counters made odd or far ahead, latest_slot out
// of range, frame_count huge or small, descriptor words, the version, state
// and acknowledgements, the reserved words and the heartbeat, the whole
// header wiped (the first episode wipes it, so every word of the header is
// scribbled in a run; see soak_common.h for the values, which the other
// consumers recognise). After each such episode,
// with no control write in between, the header must be whole again within
// 2 s: the producer stores its own values again at the next heartbeat and at
// each publication.
//
//   soak_fuzz --pid PID --log FILE --default-fps D [--seconds N] [--seed S] [--ack-ms N] [--scribble]
//   soak_fuzz --half-writer PID BASE COMMAND FPS REQUEST   (the child)
//
// How effects are checked without depending on timing: a barrier is a write
// that changes no word, and its acknowledgement (control_ack == its seq) is
// written at the start of a pass that comes after every pass before it has
// ended. So after a write W, its acknowledgement and one barrier, the header
// shows everything W's pass did; and since after any snapshot the loop's run
// state equals the snapshot's command word, the run state before W is the
// command word as it stood. Before W, two barriers (the first may take words
// changed without an odd seq). All this holds only for a seq the producer has
// not acknowledged before: an acknowledgement already in the header says
// nothing of a write closing on the same value (seq moved back, or wrapped
// onto it), and the pass that first takes that write may be the barrier's,
// which acknowledges before it publishes. So no write awaited here closes on
// the seq control_ack holds. Then, after every correct write:
//   - fps reads the word, or the default when the word is 0;
//   - status: command 1 -> 1, 2 -> 2, 0 -> 3 (unchanged when already
//     stopped), any other value -> unchanged;
//   - start_count + 1 exactly when command 1 meets a run state other than 1;
//   - a request token different from request_ack is served (request_ack
//     becomes it, with a publication) when the command is 1, and waits
//     otherwise; entering the running state publishes a frame;
//   - while not running, frame_count does not move;
//   - error stays 0.
// While seq is odd nothing of the control block is taken: control_ack,
// status, fps, start_count and request_ack keep their values, and a running
// producer keeps publishing. With fps 1, unforced publications in a window of
// T seconds are at most floor(T) + 1.
//
// Summary on standard output, one line:
//   soak_fuzz: seconds E, episodes P, writes tried W (correct C, barriers B,
//   without odd seq I, left odd O, killed halfway K), checked X, requests
//   served R, starts S, violations V, seed Z
// W = C + B + I + K; the O writes left odd for seconds are among the C; X
// counts the correct writes whose effect was checked one by one (writes made
// back to back are checked together, by the settled state after them).
// Exit status: 0 every check held; 1 a check failed; 2 bad usage or no
// access; 3 the producer went away.
#include <cinttypes>

#include "tests/e2e/soak_common.h"

namespace {

const char* WHO = "soak_fuzz";

// Word offsets inside the control block.
const uint64_t W_SEQ = DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(control_block, seq);
const uint64_t W_COMMAND = DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(control_block, command);
const uint64_t W_FPS = DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(control_block, fps);
const uint64_t W_CURSOR = DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(control_block, cursor);
const uint64_t W_REQUEST = DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(control_block, request);
const uint64_t W_RESERVED0 = DESKRING_CONTRACT_CONTROL_OFFSET + offsetof(control_block, reserved0);

const uint32_t FPS_VALUES[] = {0, 0, 0, 0, 30, 60, 120, 240, 1000, 1000000000u, 1000000001u, 0x7FFFFFFFu, 0xFFFFFFFFu};
const uint32_t ODD_COMMANDS[] = {3, 4, 7, 255, 256, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};

struct fuzzer {
    consumer_process cp;
    consumer_access a;
    uint32_t default_fps;
    uint32_t ack_ms;
    uint64_t rng;
    bool gone;

    uint64_t episodes, writes, correct, barriers, unguarded, left_odd, killed, checked, served, starts;
    soak_kind ack, status, start_count, fps, request, frozen, odd, pace, settled, error, harness;
    bool scribble;                 // --scribble: also write into the producer header
    uint64_t scribbles, healed;    // header words scribbled; scribble episodes checked healed
    uint64_t words_hit;            // bit w: header word w (offset 4 * w) has been scribbled
    soak_kind heal;
};

uint64_t next_random(fuzzer* f) {
    uint64_t z = (f->rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
uint32_t below(fuzzer* f, uint32_t n) { return (uint32_t)(next_random(f) % n); }
bool chance(fuzzer* f, uint32_t percent) { return below(f, 100) < percent; }
template <size_t N>
uint32_t pick(fuzzer* f, const uint32_t (&v)[N]) { return v[below(f, (uint32_t)N)]; }
template <size_t N>
uint64_t pick64(fuzzer* f, const uint64_t (&v)[N]) { return v[below(f, (uint32_t)N)]; }

void sleep_ms(uint32_t ms) { Sleep(ms); }

bool header(fuzzer* f, producer_header* h) {
    if (f->gone) return false;
    if (consumer_read_header(&f->a, h) == DESKRING_OK) return true;
    if (!consumer_process_alive(&f->cp)) f->gone = true;
    else soak_violation(WHO, &f->harness, "header read failed");
    return false;
}

bool control(fuzzer* f, control_block* c) {
    if (f->gone) return false;
    if (consumer_read_control(&f->a, c) == DESKRING_OK) return true;
    if (!consumer_process_alive(&f->cp)) f->gone = true;
    return false;
}

bool store(fuzzer* f, uint64_t offset, uint32_t v) {
    if (f->gone) return false;
    if (f->a.write(f->a.ctx, offset, &v, 4) == 0) return true;
    if (!consumer_process_alive(&f->cp)) f->gone = true;
    return false;
}

bool wait_ack(fuzzer* f, uint32_t seq) {
    if (f->gone) return false;
    int r = consumer_wait_ack(&f->a, seq, f->ack_ms);
    if (r == DESKRING_OK) return true;
    if (!consumer_process_alive(&f->cp)) {
        f->gone = true;
        return false;
    }
    producer_header h;
    uint32_t ack = header(f, &h) ? h.control_ack : 0;
    soak_violation(WHO, &f->ack, "seq %u not acknowledged within %u ms (control_ack %u)", seq, f->ack_ms, ack);
    return false;
}

// Before a write through the consumer library: the seq it will close on (the
// next even value) must not be the one already acknowledged, which only a
// seq moved back without an odd step can bring about. If it is, seq is moved
// on to that value first, changing no word, so the write closes past it.
bool unacked_close(fuzzer* f) {
    uint32_t seq = 0, ack = 0;
    if (f->a.read(f->a.ctx, W_SEQ, &seq, 4) || f->a.read(f->a.ctx, offsetof(producer_header, control_ack), &ack, 4)) {
        if (!consumer_process_alive(&f->cp)) f->gone = true;
        return false;
    }
    uint32_t close = seq + ((seq & 1u) ? 1u : 2u);
    return close != ack || store(f, W_SEQ, close);
}

// A correct write through the consumer library, acknowledged.
bool write_acked(fuzzer* f, const deskring_control& c) {
    if (f->gone || !unacked_close(f)) return false;
    uint32_t seq = 0;
    f->writes++;
    if (consumer_write_control(&f->a, &c, &seq) != DESKRING_OK) {
        if (!consumer_process_alive(&f->cp)) f->gone = true;
        return false;
    }
    return wait_ack(f, seq);
}

bool barrier(fuzzer* f) {
    deskring_control none;
    memset(&none, 0, sizeof none);
    f->barriers++;
    f->writes--;  // counted as a barrier, not as a write of words
    return write_acked(f, none);
}

uint32_t expected_fps(const fuzzer* f, uint32_t word) { return word ? word : f->default_fps; }

// Brings the producer to a settled view of the words as they stand and
// checks that what it shows is consistent with them. On return `h` and `c`
// hold the header and the control block; the loop's run state is c.command.
bool sync(fuzzer* f, producer_header* h, control_block* c) {
    if (!barrier(f) || !barrier(f)) return false;
    if (!header(f, h) || !control(f, c)) return false;
    if (h->fps != expected_fps(f, c->fps))
        soak_violation(WHO, &f->settled, "fps %u with the word at %u", h->fps, c->fps);
    uint32_t want = c->command == COMMAND_RUN ? STATUS_RUNNING
                    : c->command == COMMAND_PAUSE ? STATUS_PAUSED
                    : c->command == COMMAND_STOP ? STATUS_STOPPED : 0;
    if (want && h->status != want)
        soak_violation(WHO, &f->settled, "status %u with command %u", h->status, c->command);
    if (!want && (h->status < STATUS_RUNNING || h->status > STATUS_STOPPED))
        soak_violation(WHO, &f->settled, "status %u with command %u", h->status, c->command);
    if (c->command == COMMAND_RUN && h->request_ack != c->request)
        soak_violation(WHO, &f->settled, "request %u not served while running (request_ack %u)", c->request,
                       h->request_ack);
    if (h->error != 0) soak_violation(WHO, &f->error, "error %u", h->error);
    return true;
}

// Checks what the pass that took the words `now` did, given the header
// `before` (after a sync) and the run state then. Leaves the header after
// in `after`.
bool check_effect(fuzzer* f, const producer_header& before, uint32_t run_before, producer_header* after) {
    control_block now;
    if (!barrier(f) || !header(f, after) || !control(f, &now)) return false;
    const producer_header& h = *after;
    uint32_t c = now.command;
    f->checked++;
    if (h.fps != expected_fps(f, now.fps))
        soak_violation(WHO, &f->fps, "fps %u after a write of %u (default %u)", h.fps, now.fps, f->default_fps);
    uint32_t want_status = before.status;
    if (c == COMMAND_RUN) want_status = STATUS_RUNNING;
    else if (c == COMMAND_PAUSE) want_status = STATUS_PAUSED;
    else if (c == COMMAND_STOP && run_before != COMMAND_STOP) want_status = STATUS_STOPPED;
    if (h.status != want_status)
        soak_violation(WHO, &f->status, "status %u after command %u from run state %u (was %u, expected %u)", h.status, c,
                       run_before, before.status, want_status);
    bool start = c == COMMAND_RUN && run_before != COMMAND_RUN;
    uint32_t want_starts = before.start_count + (start ? 1u : 0u);
    if (h.start_count != want_starts)
        soak_violation(WHO, &f->start_count, "start_count %u after command %u from run state %u (was %u)",
                       h.start_count, c, run_before, before.start_count);
    if (start) f->starts++;
    bool pending = now.request != before.request_ack;
    if (c == COMMAND_RUN) {
        if (pending) {
            if (h.request_ack != now.request)
                soak_violation(WHO, &f->request, "request %u not served while running (request_ack %u)", now.request,
                               h.request_ack);
            else
                f->served++;
        }
        if ((pending || start) && h.frame_count <= before.frame_count)
            soak_violation(WHO, &f->request, "no frame published for a %s (frame_count %" PRIu64 ")",
                           start ? "start" : "request", h.frame_count);
    } else if (h.request_ack != before.request_ack) {
        soak_violation(WHO, &f->request, "request_ack %u -> %u under command %u", before.request_ack, h.request_ack, c);
    }
    if (c != COMMAND_RUN && run_before != COMMAND_RUN && h.frame_count != before.frame_count)
        soak_violation(WHO, &f->frozen, "frame_count %" PRIu64 " -> %" PRIu64 " under command %u", before.frame_count,
                       h.frame_count, c);
    if (h.error != 0) soak_violation(WHO, &f->error, "error %u", h.error);
    return true;
}

// One correct write of `c`, checked.
bool correct_write(fuzzer* f, const deskring_control& c, producer_header* after) {
    producer_header before;
    control_block cb;
    if (!sync(f, &before, &cb)) return false;
    f->correct++;
    if (!write_acked(f, c)) return false;
    return check_effect(f, before, cb.command, after);
}

uint32_t fresh_token(fuzzer* f, const producer_header& h, const control_block& c) {
    uint32_t t;
    switch (below(f, 4)) {
    case 0: t = h.request_ack + 1u; break;
    case 1: t = c.request + 1u; break;
    case 2: t = 0xFFFFFFFFu; break;
    default: t = (uint32_t)next_random(f); break;
    }
    if (t == h.request_ack) t++;
    return t;
}

deskring_control run_words(fuzzer* f, const producer_header& h, const control_block& cb, bool request) {
    deskring_control c;
    memset(&c, 0, sizeof c);
    c.set = DESKRING_SET_COMMAND;
    c.command = COMMAND_RUN;
    if (chance(f, 70)) {
        c.set |= DESKRING_SET_FPS;
        c.fps = pick(f, FPS_VALUES);
    }
    if (chance(f, 30)) {
        c.set |= DESKRING_SET_CURSOR;
        c.cursor = chance(f, 50) ? 0u : chance(f, 50) ? 1u : (uint32_t)next_random(f);
    }
    if (request) {
        c.set |= DESKRING_SET_REQUEST;
        c.request = fresh_token(f, h, cb);
    }
    return c;
}

// Back to running at a frame rate that lets frames flow.
void resume(fuzzer* f) {
    producer_header h;
    control_block cb;
    if (f->gone || !header(f, &h) || !control(f, &cb)) return;
    deskring_control c = run_words(f, h, cb, chance(f, 30));
    // Never left at a crawl: the word is always set here.
    if (!(c.set & DESKRING_SET_FPS) || c.fps < 30) c.fps = 0;
    c.set |= DESKRING_SET_FPS;
    producer_header after;
    correct_write(f, c, &after);
}

// ---- episodes ---------------------------------------------------------------------

void ep_run(fuzzer* f) {
    producer_header h;
    control_block cb;
    if (!header(f, &h) || !control(f, &cb)) return;
    deskring_control c = run_words(f, h, cb, chance(f, 50));
    producer_header after;
    if (!correct_write(f, c, &after)) return;
    sleep_ms(100 + below(f, 400));
}

// Pause, stop or an unknown command for a while, maybe with a request and a
// second non-running command, then back to running.
void ep_halt(fuzzer* f, uint32_t kind) {
    producer_header h, after;
    control_block cb;
    if (!header(f, &h) || !control(f, &cb)) return;
    deskring_control c;
    memset(&c, 0, sizeof c);
    c.set = DESKRING_SET_COMMAND;
    c.command = kind == 0 ? (uint32_t)COMMAND_PAUSE : kind == 1 ? (uint32_t)COMMAND_STOP : chance(f, 70) ? pick(f, ODD_COMMANDS) : (uint32_t)next_random(f) | 8u;
    if (chance(f, 50)) {
        c.set |= DESKRING_SET_REQUEST;
        c.request = fresh_token(f, h, cb);
    }
    if (!correct_write(f, c, &after)) return;
    uint64_t frozen_at = after.frame_count;
    uint32_t request_ack = after.request_ack;
    // Now and then long enough for several heartbeats while halted.
    sleep_ms(chance(f, 20) ? 1300 + below(f, 700) : 100 + below(f, 300));
    if (chance(f, 40)) {
        // A second write while halted: another halting command, a new token,
        // or the same command again.
        deskring_control d;
        memset(&d, 0, sizeof d);
        d.set = DESKRING_SET_COMMAND;
        uint32_t choice = below(f, 4);
        d.command = choice == 0 ? (uint32_t)COMMAND_PAUSE : choice == 1 ? (uint32_t)COMMAND_STOP : choice == 2 ? c.command : pick(f, ODD_COMMANDS);
        if (chance(f, 50)) {
            d.set |= DESKRING_SET_REQUEST;
            d.request = fresh_token(f, after, cb);
        }
        if (!correct_write(f, d, &after)) return;
        sleep_ms(50 + below(f, 200));
    }
    producer_header end;
    if (!header(f, &end)) return;
    if (end.frame_count != frozen_at)
        soak_violation(WHO, &f->frozen, "frame_count %" PRIu64 " -> %" PRIu64 " while halted", frozen_at, end.frame_count);
    if (end.request_ack != request_ack)
        soak_violation(WHO, &f->request, "request_ack %u -> %u while halted", request_ack, end.request_ack);
    resume(f);
}

// fps 1: unforced publications at least a second apart.
void ep_slow(fuzzer* f) {
    deskring_control c;
    memset(&c, 0, sizeof c);
    c.set = DESKRING_SET_COMMAND | DESKRING_SET_FPS;
    c.command = COMMAND_RUN;
    c.fps = 1;
    producer_header after, end;
    if (!correct_write(f, c, &after)) return;
    double t0 = soak_now();
    sleep_ms(1200 + below(f, 1000));
    if (!header(f, &end)) return;
    double t = soak_now() - t0;
    uint64_t published = end.frame_count - after.frame_count;
    if (published > (uint64_t)t + 1)
        soak_violation(WHO, &f->pace, "%" PRIu64 " frames in %.2f s at fps 1", published, t);
    resume(f);
}

// Words changed with seq left even, possibly with seq moved to another even
// value: the producer may take any mix of old and new words.
void ep_unguarded(fuzzer* f) {
    producer_header h;
    control_block cb;
    if (!sync(f, &h, &cb)) return;
    uint32_t n = 1 + below(f, 5);
    for (uint32_t i = 0; i < n && !f->gone; i++) {
        f->unguarded++;
        f->writes++;
        switch (below(f, 6)) {
        case 0: store(f, W_COMMAND, chance(f, 60) ? below(f, 3) : pick(f, ODD_COMMANDS)); break;
        case 1: store(f, W_FPS, pick(f, FPS_VALUES)); break;
        case 2: store(f, W_CURSOR, below(f, 2)); break;
        case 3: store(f, W_REQUEST, (uint32_t)next_random(f)); break;
        case 4: store(f, W_RESERVED0 + 4 * below(f, 11), (uint32_t)next_random(f)); break;
        default: store(f, W_SEQ, cb.seq + 2u * (1u + below(f, 1000))); break;  // even to even
        }
        if (chance(f, 50)) sleep_ms(below(f, 20));
    }
    // The next sync checks that the producer settles on the words as they stand.
    producer_header after;
    if (!sync(f, &after, &cb)) return;
    resume(f);
}

// Many correct writes back to back, no acknowledgement awaited between them.
void ep_rapid(fuzzer* f) {
    producer_header h;
    control_block cb;
    if (!sync(f, &h, &cb)) return;
    uint32_t n = 10 + below(f, 30);
    for (uint32_t i = 0; i < n && !f->gone; i++) {
        deskring_control c;
        memset(&c, 0, sizeof c);
        c.set = 1u + below(f, 15);
        c.command = chance(f, 70) ? below(f, 3) : pick(f, ODD_COMMANDS);
        c.fps = pick(f, FPS_VALUES);
        c.cursor = below(f, 2);
        c.request = (uint32_t)next_random(f);
        uint32_t seq;
        f->writes++;
        f->correct++;
        if (consumer_write_control(&f->a, &c, &seq) != DESKRING_OK && !consumer_process_alive(&f->cp)) f->gone = true;
    }
    producer_header after;
    if (!sync(f, &after, &cb)) return;
    resume(f);
}

// A correct write that also fills the reserved words and the words the
// producer never reads.
void ep_reserved(fuzzer* f) {
    producer_header before, after;
    control_block cb;
    if (!sync(f, &before, &cb)) return;
    uint32_t seq = cb.seq + 1u;
    f->writes++;
    f->correct++;
    if (!store(f, W_SEQ, seq)) return;
    for (uint32_t w = 0; w < 11; w++) store(f, W_RESERVED0 + 4 * w, (uint32_t)next_random(f));
    if (chance(f, 50)) store(f, W_CURSOR, below(f, 2));
    store(f, W_SEQ, seq + 1u);
    if (!wait_ack(f, seq + 1u)) return;
    check_effect(f, before, cb.command, &after);
}

// A correct write whose seq jumps instead of stepping by one, across the wrap
// at 2^32 when `wrap` or now and then.
void jump(fuzzer* f, bool wrap) {
    producer_header before, after;
    control_block cb;
    if (!sync(f, &before, &cb)) return;
    uint32_t open = wrap || chance(f, 30) ? 0xFFFFFFFFu : cb.seq + 1u + 2u * below(f, 100000);
    uint32_t close = open + 1u + 2u * below(f, 3);
    // Across the wrap it may land on the seq acknowledged just now (4 after
    // the first sync): one even step further.
    if (close == before.control_ack) close += 2u;
    f->writes++;
    f->correct++;
    if (!store(f, W_SEQ, open)) return;
    store(f, W_COMMAND, COMMAND_RUN);
    store(f, W_FPS, pick(f, FPS_VALUES));
    if (chance(f, 50)) store(f, W_REQUEST, fresh_token(f, before, cb));
    store(f, W_SEQ, close);
    if (!wait_ack(f, close)) return;
    check_effect(f, before, cb.command, &after);
}

// While seq is odd nothing the producer shows of the control block changes;
// a running producer keeps publishing.
void hold_odd(fuzzer* f, const producer_header& before, uint32_t run_before, uint32_t ms) {
    double until = soak_now() + ms / 1000.0;
    producer_header h;
    do {
        sleep_ms(50);
        if (!header(f, &h)) return;
        if (h.control_ack != before.control_ack || h.status != before.status || h.fps != before.fps ||
            h.start_count != before.start_count || h.request_ack != before.request_ack) {
            soak_violation(WHO, &f->odd,
                           "with seq odd: control_ack %u->%u status %u->%u fps %u->%u start_count %u->%u "
                           "request_ack %u->%u",
                           before.control_ack, h.control_ack, before.status, h.status, before.fps, h.fps,
                           before.start_count, h.start_count, before.request_ack, h.request_ack);
            return;
        }
    } while (soak_now() < until);
    if (run_before == COMMAND_RUN && h.frame_count == before.frame_count)
        soak_violation(WHO, &f->odd, "no frame published in %u ms of running with seq odd", ms);
}

void ep_left_odd(fuzzer* f) {
    producer_header before, after;
    control_block cb;
    if (!sync(f, &before, &cb)) return;
    uint32_t seq = cb.seq + 1u;
    f->writes++;
    f->left_odd++;
    if (!store(f, W_SEQ, seq)) return;
    // Words that would halt the producer if they were taken.
    store(f, W_COMMAND, chance(f, 50) ? (uint32_t)COMMAND_PAUSE : below(f, 2) ? (uint32_t)COMMAND_STOP : pick(f, ODD_COMMANDS));
    store(f, W_FPS, pick(f, FPS_VALUES));
    if (chance(f, 50)) store(f, W_REQUEST, fresh_token(f, before, cb));
    hold_odd(f, before, cb.command, 1500 + below(f, 1500));
    if (chance(f, 50)) store(f, W_COMMAND, COMMAND_RUN);
    store(f, W_SEQ, seq + 1u);
    if (!wait_ack(f, seq + 1u)) return;
    f->correct++;
    check_effect(f, before, cb.command, &after);
    resume(f);
}

// The child: makes seq odd, changes words, says so, and waits to be killed.
int half_writer(int argc, char** argv) {
    uint64_t pid, base, command, fps, request;
    if (argc != 7 || !soak_u64(argv[2], &pid) || !soak_u64(argv[3], &base) || !soak_u64(argv[4], &command) ||
        !soak_u64(argv[5], &fps) || !soak_u64(argv[6], &request))
        return 2;
    consumer_process cp;
    unsigned long err = 0;
    if (consumer_process_open(&cp, (uint32_t)pid, base, &err) != 0) return 2;
    consumer_access a = consumer_process_access(&cp);
    uint32_t seq = 0;
    if (a.read(a.ctx, W_SEQ, &seq, 4)) return 2;
    if ((seq & 1u) == 0) {
        seq++;
        if (a.write(a.ctx, W_SEQ, &seq, 4)) return 2;
    }
    uint32_t words[3] = {(uint32_t)command, (uint32_t)fps, (uint32_t)request};
    a.write(a.ctx, W_COMMAND, &words[0], 4);
    a.write(a.ctx, W_FPS, &words[1], 4);
    a.write(a.ctx, W_REQUEST, &words[2], 4);
    printf("halfway\n");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

void ep_killed(fuzzer* f) {
    producer_header before, after;
    control_block cb;
    if (!sync(f, &before, &cb)) return;
    uint32_t command = chance(f, 40) ? (uint32_t)COMMAND_PAUSE : below(f, 2) ? (uint32_t)COMMAND_STOP : pick(f, ODD_COMMANDS);
    uint32_t token = chance(f, 50) ? fresh_token(f, before, cb) : cb.request;

    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    char cmd[MAX_PATH + 128];
    snprintf(cmd, sizeof cmd, "\"%s\" --half-writer %u %llu %u %u %u", self, f->cp.pid,
             (unsigned long long)f->cp.base, command, pick(f, FPS_VALUES), token);
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE rd = NULL, wr = NULL;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return;
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(NULL, cmd, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        soak_violation(WHO, &f->harness, "cannot start the half writer (%lu)", GetLastError());
        CloseHandle(rd);
        CloseHandle(wr);
        return;
    }
    CloseHandle(wr);
    f->writes++;
    f->killed++;
    // Wait for its word that it is halfway, at most 30 s.
    char line[64] = {0};
    size_t got = 0;
    double until = soak_now() + 30;
    while (soak_now() < until && !strchr(line, '\n')) {
        DWORD avail = 0, n = 0;
        if (!PeekNamedPipe(rd, NULL, 0, NULL, &avail, NULL)) break;
        if (avail && got < sizeof line - 1) {
            if (!ReadFile(rd, line + got, (DWORD)(sizeof line - 1 - got), &n, NULL)) break;
            got += n;
            continue;
        }
        if (WaitForSingleObject(pi.hProcess, 5) == WAIT_OBJECT_0) break;
    }
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(rd);
    control_block now;
    if (!strstr(line, "halfway") || !control(f, &now) || (now.seq & 1u) == 0) {
        soak_violation(WHO, &f->harness, "the half writer did not leave seq odd (said '%s')", line);
        return;
    }
    hold_odd(f, before, cb.command, 1500 + below(f, 1000));
    // The next writer takes the odd seq over.
    producer_header h;
    if (!header(f, &h)) return;
    deskring_control c;
    memset(&c, 0, sizeof c);
    if (chance(f, 50)) {
        c.set |= DESKRING_SET_COMMAND;
        c.command = COMMAND_RUN;
    }
    if (chance(f, 50)) {
        c.set |= DESKRING_SET_CURSOR;
        c.cursor = below(f, 2);
    }
    f->correct++;
    if (!write_acked(f, c)) return;
    check_effect(f, before, cb.command, &after);
    resume(f);
}

// ---- stray writes into the producer header (--scribble) --------------------------

bool store64(fuzzer* f, uint64_t offset, uint64_t v) {
    if (f->gone) return false;
    if (f->a.write(f->a.ctx, offset, &v, 8) == 0) return true;
    if (!consumer_process_alive(&f->cp)) f->gone = true;
    return false;
}
uint32_t tag32(fuzzer* f) { return SOAK_TAG | (uint32_t)(next_random(f) & 0xFFFFu); }
uint64_t tag64(fuzzer* f) { return (uint64_t)tag32(f) << 32 | tag32(f); }

// A stray store into the header, counted by the words it covers.
void scribble32(fuzzer* f, uint64_t offset, uint32_t v) {
    if (store(f, offset, v)) f->words_hit |= 1ull << (offset / 4);
}
void scribble64(fuzzer* f, uint64_t offset, uint64_t v) {
    if (store64(f, offset, v)) f->words_hit |= 3ull << (offset / 4);
}
const uint64_t HEADER_WORDS = sizeof(producer_header) / 4;
static_assert(sizeof(producer_header) / 4 <= 64, "one bit per header word");

void scribble_wipe(fuzzer* f) {
    const uint64_t seq0 = offsetof(producer_header, slot_seq);
    const uint64_t desc0 = offsetof(producer_header, slots);
    const uint64_t beat = offsetof(producer_header, heartbeat);
    // The header wiped: every word to zero, except where a zero could
    // pass for the producer's own value: latest_slot 0 would send
    // readers to an older frame, an even counter could hide a write
    // in progress (see scribble_one), a zero descriptor word under a counter
    // the producer later stores again unchanged would be read as the
    // producer's, a zero reserved word is the producer's own. Those
    // get the no-slot value, an odd counter and tagged words; the
    // heartbeat a tagged value too.
    const uint64_t r2 = offsetof(producer_header, reserved2);
    for (uint64_t o = 0; o < sizeof(producer_header); o += 4) {
        uint32_t v = 0;
        if (o == offsetof(producer_header, latest_slot)) v = DESKRING_CONTRACT_NO_SLOT;
        else if (o >= seq0 && o < seq0 + 12) v = 0x80000001u;
        else if (o >= desc0 && o < desc0 + sizeof(slot_desc) * 3) v = tag32(f);
        else if (o == offsetof(producer_header, reserved0) || o == offsetof(producer_header, reserved1) ||
                 (o >= r2 && o < r2 + 20) || o == beat || o == beat + 4)
            v = tag32(f);
        scribble32(f, o, v);
    }
}

// One stray write of the kinds soak_common.h describes.
void scribble_one(fuzzer* f) {
    const uint64_t seq0 = offsetof(producer_header, slot_seq);
    const uint64_t desc0 = offsetof(producer_header, slots);
    const uint64_t beat = offsetof(producer_header, heartbeat);
    uint32_t k = below(f, 3);
    // Slot counters are only ever made odd: an even value stored over a
    // counter while the producer writes that slot would hide the write from
    // every reader (its two reads would match), which no producer can
    // prevent; an odd one makes readers retry until the producer stores its
    // own value again.
    switch (below(f, 11)) {
    case 0: scribble32(f, seq0 + 4 * k, 0x80000001u | (uint32_t)next_random(f)); break;
    case 1: {  // made odd
        uint32_t v = 0;
        if (f->a.read(f->a.ctx, seq0 + 4 * k, &v, 4) == 0) scribble32(f, seq0 + 4 * k, v | 1u);
        break;
    }
    case 2: {
        const uint32_t bad[] = {3, 7, 0xFFFFFFFFu, 0x80000000u};
        scribble32(f, offsetof(producer_header, latest_slot), chance(f, 75) ? pick(f, bad) : tag32(f));
        break;
    }
    case 3:
        scribble64(f, offsetof(producer_header, frame_count), chance(f, 50) ? tag64(f) : 1u + below(f, 15));
        break;
    case 4: scribble32(f, desc0 + sizeof(slot_desc) * k + 4 * below(f, 4), tag32(f)); break;  // width, height, stride, reserved
    case 5:
        scribble64(f, desc0 + sizeof(slot_desc) * k + (chance(f, 50) ? offsetof(slot_desc, frame_number)
                                                                     : offsetof(slot_desc, timestamp_ns)),
                   tag64(f));
        break;
    case 6: scribble32(f, offsetof(producer_header, contract_version), chance(f, 50) ? 2u : tag32(f)); break;
    case 7: {
        const uint64_t words[] = {offsetof(producer_header, start_count), offsetof(producer_header, status),
                                  offsetof(producer_header, backend_id),  offsetof(producer_header, error),
                                  offsetof(producer_header, fps),         offsetof(producer_header, control_ack),
                                  offsetof(producer_header, request_ack)};
        scribble32(f, words[below(f, 7)], tag32(f));
        break;
    }
    case 8: {
        // The reserved words, which a reader requires to be 0: one byte is
        // enough to make every new consumer refuse the header.
        const uint64_t words[] = {offsetof(producer_header, reserved0), offsetof(producer_header, reserved1)};
        uint64_t at = chance(f, 30) ? pick64(f, words) : offsetof(producer_header, reserved2) + 4 * below(f, 5);
        scribble32(f, at, chance(f, 50) ? tag32(f) : SOAK_TAG);
        break;
    }
    case 9:
        // The heartbeat (the monitor reads a scribble as one more beat).
        scribble64(f, beat, tag64(f));
        break;
    default:
        if (chance(f, 30)) {
            scribble_wipe(f);
        } else {
            for (uint64_t s = 0; s < 3; s++) scribble32(f, seq0 + 4 * s, 0x80000001u | (uint32_t)next_random(f));
        }
        break;
    }
    f->scribbles++;
}

// What the header must show again once the producer has stored its own
// values: the settled state `before`, every counter even and its own, a
// newest slot that names the newest frame, descriptors without a scribble.
// Empty: whole; otherwise what is still wrong.
std::string unhealed(const producer_header& h, const producer_header& before) {
    char why[160] = "";
    bool reserved_zero = h.reserved0 == 0 && h.reserved1 == 0;
    for (int i = 0; i < 5; i++) reserved_zero = reserved_zero && h.reserved2[i] == 0;
    if (h.contract_version != DESKRING_CONTRACT_VERSION) snprintf(why, sizeof why, "contract_version %u", h.contract_version);
    else if (!reserved_zero)
        snprintf(why, sizeof why, "reserved words %08x %08x %08x %08x %08x %08x %08x", h.reserved0, h.reserved1,
                 h.reserved2[0], h.reserved2[1], h.reserved2[2], h.reserved2[3], h.reserved2[4]);
    else if (soak_tagged64(h.heartbeat))
        snprintf(why, sizeof why, "heartbeat %" PRIx64, h.heartbeat);
    else if (h.status != before.status || h.backend_id != before.backend_id || h.error != before.error ||
             h.fps != before.fps || h.control_ack != before.control_ack || h.request_ack != before.request_ack ||
             h.start_count != before.start_count)
        snprintf(why, sizeof why, "status %u backend %u error %u fps %u control_ack %u request_ack %u starts %u",
                 h.status, h.backend_id, h.error, h.fps, h.control_ack, h.request_ack, h.start_count);
    else if (soak_scribbled_count(h.frame_count) || h.frame_count < before.frame_count + 3)
        snprintf(why, sizeof why, "frame_count %" PRIu64 " (was %" PRIu64 ")", h.frame_count, before.frame_count);
    else if (h.latest_slot >= DESKRING_CONTRACT_SLOT_COUNT || h.slots[h.latest_slot].frame_number != h.frame_count)
        snprintf(why, sizeof why, "latest_slot %u", h.latest_slot);
    for (uint32_t s = 0; !*why && s < DESKRING_CONTRACT_SLOT_COUNT; s++) {
        const slot_desc& d = h.slots[s];
        if ((h.slot_seq[s] & 1u) || (h.slot_seq[s] & 0x80000000u))
            snprintf(why, sizeof why, "slot_seq[%u] %u", s, h.slot_seq[s]);
        else if (soak_scribbled_desc(d) || d.stride != d.width * 4u || d.reserved != 0 || d.frame_number == 0 ||
                 d.frame_number > h.frame_count)
            snprintf(why, sizeof why, "slot %u: %ux%u stride %u reserved %u frame %" PRIu64, s, d.width, d.height,
                     d.stride, d.reserved, d.frame_number);
    }
    return why;
}

// Stray writes into the header of a running producer, then, with no control
// write in between, the header must be whole again within 2 s (it must be
// after one heartbeat and three publications, about 250 ms at the rates
// resume() leaves).
void ep_scribble(fuzzer* f) {
    resume(f);
    producer_header before;
    control_block cb;
    if (!sync(f, &before, &cb)) return;
    if (cb.command != COMMAND_RUN) return;
    uint32_t n = 1 + below(f, 8);
    // The first episode wipes the whole header, so every word of it is
    // scribbled at least once in a run.
    bool wipe = f->words_hit == 0;
    for (uint32_t i = 0; i < n && !f->gone; i++) {
        if (wipe && i == 0) {
            scribble_wipe(f);
            f->scribbles++;
        } else {
            scribble_one(f);
        }
        if (chance(f, 50)) sleep_ms(below(f, 30));
    }
    double until = soak_now() + 2.0;
    std::string why;
    producer_header h;
    do {
        sleep_ms(20);
        // The raw bytes: consumer_read_header refuses a scribbled version.
        if (f->a.read(f->a.ctx, 0, &h, sizeof h)) {
            if (!consumer_process_alive(&f->cp)) f->gone = true;
            return;
        }
        why = unhealed(h, before);
    } while (!why.empty() && soak_now() < until);
    if (!why.empty()) soak_violation(WHO, &f->heal, "header not whole 2 s after %u stray writes: %s", n, why.c_str());
    else f->healed++;
}

struct episode {
    const char* name;
    uint32_t weight;
    void (*run)(fuzzer*);
    uint64_t count;
};

void ep_jump(fuzzer* f) { jump(f, false); }
void ep_pause(fuzzer* f) { ep_halt(f, 0); }
void ep_stop(fuzzer* f) { ep_halt(f, 1); }
void ep_other(fuzzer* f) { ep_halt(f, 2); }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--half-writer") == 0) return half_writer(argc, argv);
    uint32_t pid = 0;
    const char* log = nullptr;
    double seconds = 10;
    uint64_t seed = 1, default_fps = 0, ack_ms = 10000;
    bool scribble = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t n = 0;
        bool ok = true;
        if (a == "--pid" && soak_u64(v, &n) && n && n <= 0xFFFFFFFFull) pid = (uint32_t)n;
        else if (a == "--log" && v) log = v;
        else if (a == "--seconds" && reader_seconds(v, &seconds)) {}
        else if (a == "--seed" && soak_u64(v, &n)) seed = n;
        else if (a == "--default-fps" && soak_u64(v, &n) && n && n <= 0xFFFFFFFFull) default_fps = n;
        else if (a == "--ack-ms" && soak_u64(v, &n) && n && n <= 600000) ack_ms = n;
        else if (a == "--scribble") {
            scribble = true;
            i--;  // takes no value
        } else ok = false;
        if (!ok) {
            pid = 0;
            break;
        }
        i++;
    }
    if (!pid || !log || !default_fps) {
        fprintf(stderr, "usage: soak_fuzz --pid PID --log FILE --default-fps D [--seconds N] [--seed S] [--ack-ms N]"
                        " [--scribble]\n");
        return 2;
    }
    static fuzzer f;
    memset(&f, 0, sizeof f);
    if (soak_attach(WHO, pid, log, &f.cp, &f.a)) return 2;
    f.default_fps = (uint32_t)default_fps;
    f.ack_ms = (uint32_t)ack_ms;
    f.rng = seed;
    f.ack = {"acknowledgement", 0};
    f.status = {"status", 0};
    f.start_count = {"start_count", 0};
    f.fps = {"fps", 0};
    f.request = {"request", 0};
    f.frozen = {"published while halted", 0};
    f.odd = {"taken while seq odd", 0};
    f.pace = {"pacing at fps 1", 0};
    f.settled = {"settled state", 0};
    f.error = {"error", 0};
    f.harness = {"harness", 0};
    f.heal = {"header not whole again", 0};
    f.scribble = scribble;

    episode table[] = {
        {"run", 30, ep_run, 0},         {"pause", 8, ep_pause, 0},       {"stop", 7, ep_stop, 0},
        {"other command", 7, ep_other, 0}, {"fps 1", 3, ep_slow, 0},     {"without odd seq", 8, ep_unguarded, 0},
        {"back to back", 4, ep_rapid, 0}, {"reserved words", 4, ep_reserved, 0}, {"seq jump", 4, ep_jump, 0},
        {"left odd", 4, ep_left_odd, 0}, {"killed halfway", 3, ep_killed, 0},
        {"header scribbled", scribble ? 15u : 0u, ep_scribble, 0},
    };
    uint32_t total = 0;
    for (const episode& e : table) total += e.weight;

    double start = soak_now(), end = start + seconds;
    // Wait for the producer to be running with a frame out (at most 30 s).
    producer_header h;
    while (header(&f, &h) && (h.status != STATUS_RUNNING || h.frame_count == 0) && soak_now() < start + 30) Sleep(20);
    if (!f.gone && h.frame_count == 0) soak_violation(WHO, &f.harness, "no frame published before fuzzing");
    // A seq wrap first, then at random.
    if (!f.gone) {
        jump(&f, true);
        table[8].count++;
        f.episodes++;
    }
    while (!f.gone && soak_now() < end) {
        uint32_t r = below(&f, total);
        episode* e = table;
        while (r >= e->weight) {
            r -= e->weight;
            e++;
        }
        e->run(&f);
        e->count++;
        f.episodes++;
    }
    // Leave the producer running at its default frame rate.
    if (!f.gone) {
        deskring_control c;
        memset(&c, 0, sizeof c);
        c.set = DESKRING_SET_COMMAND | DESKRING_SET_FPS | DESKRING_SET_CURSOR;
        c.command = COMMAND_RUN;
        c.cursor = 1;
        producer_header after;
        correct_write(&f, c, &after);
    }

    soak_kind* kinds[] = {&f.ack, &f.status, &f.start_count, &f.fps,   &f.request, &f.frozen,
                          &f.odd, &f.pace,   &f.settled,     &f.error, &f.harness, &f.heal};
    uint64_t violations = 0;
    for (soak_kind* k : kinds) violations += k->count;
    printf("soak_fuzz: seconds %.1f, episodes %" PRIu64 ", writes tried %" PRIu64 " (correct %" PRIu64 ", barriers %" PRIu64
           ", without odd seq %" PRIu64 ", left odd %" PRIu64 ", killed halfway %" PRIu64 "), checked %" PRIu64
           ", requests served %" PRIu64 ", starts %" PRIu64 ", violations %" PRIu64 ", seed %" PRIu64 "\n",
           soak_now() - start, f.episodes, f.writes + f.barriers, f.correct, f.barriers, f.unguarded, f.left_odd,
           f.killed, f.checked, f.served, f.starts, violations, seed);
    uint64_t covered = 0;
    for (uint64_t w = 0; w < HEADER_WORDS; w++) covered += (f.words_hit >> w) & 1u;
    printf("soak_fuzz: header words scribbled %" PRIu64 ", scribble episodes healed %" PRIu64
           ", header words covered %" PRIu64 " of %" PRIu64 "\n",
           f.scribbles, f.healed, covered, HEADER_WORDS);
    printf("soak_fuzz: episodes by kind:");
    for (const episode& e : table) printf(" %s %" PRIu64 ";", e.name, e.count);
    printf("\n");
    for (soak_kind* k : kinds)
        if (k->count) printf("soak_fuzz: violations of %s: %" PRIu64 "\n", k->name, k->count);
    fflush(stdout);
    consumer_process_close(&f.cp);
    if (f.gone) {
        fprintf(stderr, "%s: the producer went away\n", WHO);
        return 3;
    }
    return violations ? 1 : 0;
}
