// The stand-in capture library: see fake_nvfbc.h for the scenario keys and
// the frame content. The exports are listed in the .def file of each variant.
#include "tests/e2e/fake_nvfbc/fake_nvfbc.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/nvfbc.h"

namespace {

const int MAX_SIZES = 16;

struct scenario {
    int bad;
    int32_t enable, status, create, setup, fail_code;
    uint32_t possible, iface, no_iface, no_buffer, fail_recreate;
    uint32_t width[MAX_SIZES], height[MAX_SIZES];
    int size_count;
    uint32_t size_every, pad, rate, spin, work_pixels;
    uint32_t invalidate, fail, flag_ok, zero, reopen_fail;
};

scenario g_sc;
int g_loaded = 0;
uint32_t g_grab_number = 0;      // grabs so far, over all sessions
uint32_t g_ok_grabs = 0;         // successful grabs, for flag_ok
uint32_t g_creates_to_fail = 0;  // left over from the last invalidation
int g_open_sessions = 0;
LARGE_INTEGER g_freq;
int64_t g_next_due = 0;          // performance-counter time of the next paced grab
uint64_t g_work_ticks = 0;       // performance-counter time spent in grabs, less their sleeps

void say(const char* text) {
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, (DWORD)strlen(text), &n, NULL);
}

// One number with its whole text consumed, within [lo, hi].
int parse_number(const char* s, size_t len, int64_t lo, int64_t hi, int64_t* out) {
    char buf[32];
    if (len == 0 || len >= sizeof buf) return 0;
    memcpy(buf, s, len);
    buf[len] = 0;
    char* end = NULL;
    long long v = strtoll(buf, &end, 0);
    if (*end != 0 || v < lo || v > hi) return 0;
    *out = v;
    return 1;
}

int parse_sizes(const char* s, size_t len, scenario* sc) {
    sc->size_count = 0;
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        while (j < len && s[j] != '/') j++;
        size_t x = i;
        while (x < j && s[x] != 'x') x++;
        int64_t w, h;
        if (x == j || sc->size_count == MAX_SIZES || !parse_number(s + i, x - i, 2, 8192, &w) ||
            !parse_number(s + x + 1, j - x - 1, 1, 8192, &h))
            return 0;
        sc->width[sc->size_count] = (uint32_t)w;
        sc->height[sc->size_count] = (uint32_t)h;
        sc->size_count++;
        i = j + 1;
        if (j == len - 1) return 0;  // a trailing '/'
    }
    return sc->size_count > 0;
}

// 1 when the pair was understood.
int parse_pair(const char* key, size_t klen, const char* val, size_t vlen, scenario* sc) {
    struct field {
        const char* name;
        int is_signed;
        int64_t lo, hi;
        void* dst;
    };
    const int64_t I32 = 0x7FFFFFFFll, U32 = 0xFFFFFFFFll;
    const field fields[] = {
        {"enable", 1, -I32 - 1, I32, &sc->enable},
        {"status", 1, -I32 - 1, I32, &sc->status},
        {"possible", 0, 0, 1, &sc->possible},
        {"iface", 0, 0, U32, &sc->iface},
        {"create", 1, -I32 - 1, I32, &sc->create},
        {"no_iface", 0, 0, 1, &sc->no_iface},
        {"setup", 1, -I32 - 1, I32, &sc->setup},
        {"no_buffer", 0, 0, 1, &sc->no_buffer},
        {"width", 0, 2, 8192, &sc->width[0]},
        {"height", 0, 1, 8192, &sc->height[0]},
        {"pad", 0, 0, 4096, &sc->pad},
        {"size_every", 0, 1, U32, &sc->size_every},
        {"rate", 0, 0, 100000, &sc->rate},
        {"spin", 0, 0, 1, &sc->spin},
        {"work_pixels", 0, 0, 1, &sc->work_pixels},
        {"invalidate", 0, 0, U32, &sc->invalidate},
        {"fail", 0, 0, U32, &sc->fail},
        {"fail_code", 1, -I32 - 1, I32, &sc->fail_code},
        {"fail_recreate", 0, 0, 1, &sc->fail_recreate},
        {"flag_ok", 0, 0, U32, &sc->flag_ok},
        {"zero", 0, 0, U32, &sc->zero},
        {"reopen_fail", 0, 0, U32, &sc->reopen_fail},
    };
    if (klen == 5 && memcmp(key, "sizes", 5) == 0) return parse_sizes(val, vlen, sc);
    for (const field& f : fields) {
        if (strlen(f.name) != klen || memcmp(f.name, key, klen) != 0) continue;
        int64_t v;
        if (!parse_number(val, vlen, f.lo, f.hi, &v)) return 0;
        if (f.is_signed)
            *static_cast<int32_t*>(f.dst) = (int32_t)v;
        else
            *static_cast<uint32_t*>(f.dst) = (uint32_t)v;
        if (f.dst == &sc->width[0] || f.dst == &sc->height[0]) sc->size_count = 1;
        return 1;
    }
    return 0;
}

void load_scenario() {
    if (g_loaded) return;
    g_loaded = 1;
    QueryPerformanceFrequency(&g_freq);
    scenario* sc = &g_sc;
    memset(sc, 0, sizeof *sc);
    sc->possible = 1;
    sc->iface = 0x5EED0001u;
    sc->width[0] = 1280;
    sc->height[0] = 720;
    sc->size_count = 1;
    sc->size_every = 1;
    sc->rate = 60;
    sc->fail_code = -1;

    char text[1024];
    DWORD n = GetEnvironmentVariableA("DESKRING_FAKE_NVFBC", text, sizeof text);
    if (n >= sizeof text) {
        say("fake_nvfbc: bad scenario at '(too long)'\n");
        sc->bad = 1;
        return;
    }
    int sizes_given = 0;
    size_t len = n, i = 0;
    while (i < len) {
        size_t j = i;
        while (j < len && text[j] != ',') j++;
        size_t eq = i;
        while (eq < j && text[eq] != '=') eq++;
        int ok = eq > i && eq < j;
        if (ok) {
            int was_sizes = eq - i == 5 && memcmp(text + i, "sizes", 5) == 0;
            int is_wh = (eq - i == 5 && memcmp(text + i, "width", 5) == 0) ||
                        (eq - i == 6 && memcmp(text + i, "height", 6) == 0);
            // width/height after sizes would silently shrink the cycle.
            ok = !(is_wh && sizes_given) && parse_pair(text + i, eq - i, text + eq + 1, j - eq - 1, sc);
            if (was_sizes) sizes_given = 1;
        }
        if (!ok || (j == len - 1 && text[j] == ',')) {
            char line[160];
            snprintf(line, sizeof line, "fake_nvfbc: bad scenario at '%.100s'\n", text + i);
            say(line);
            sc->bad = 1;
            return;
        }
        i = j + 1;
    }
}

// 1 when bytes [from, size) of the record are all zero.
int zero_from(const void* rec, size_t from, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(rec);
    for (size_t i = from; i < size; i++)
        if (p[i] != 0) return 0;
    return 1;
}

// 1 when every byte outside the owned (offset, length) pairs is zero;
// owned_count is the number of entries in `owned`, two per pair.
int zero_except(const void* rec, size_t size, const size_t* owned, int owned_count) {
    const uint8_t* p = static_cast<const uint8_t*>(rec);
    for (size_t i = 0; i < size; i++) {
        int skip = 0;
        for (int k = 0; k < owned_count; k += 2)
            if (i >= owned[k] && i < owned[k] + owned[k + 1]) skip = 1;
        if (!skip && p[i] != 0) return 0;
    }
    return 1;
}

// ---- the session -----------------------------------------------------------------

const uint32_t SESSION_LIVE = 0x5E551011u;
const uint32_t SESSION_GONE = 0xDEAD5E55u;

struct fake_session {
    const nvfbc_tosys_methods* methods;  // first word: the method table
    uint32_t state;
    uint8_t* buffer;                     // VirtualAlloc'd at set-up, freed at release
    uint32_t buffer_width;
};

uint32_t max_width() {
    uint32_t m = 0;
    for (int i = 0; i < g_sc.size_count; i++) m = g_sc.width[i] > m ? g_sc.width[i] : m;
    return m;
}
uint32_t max_height() {
    uint32_t m = 0;
    for (int i = 0; i < g_sc.size_count; i++) m = g_sc.height[i] > m ? g_sc.height[i] : m;
    return m;
}

int32_t s_setup(nvfbc_tosys* self, nvfbc_setup_rec* rec) {
    fake_session* s = reinterpret_cast<fake_session*>(self);
    const size_t owned[] = {0, 8, 16, 8};
    if (s->state != SESSION_LIVE) { say("fake_nvfbc: set-up on a released session\n"); return -2; }
    if (rec->version != NVFBC_SETUP_VERSION || rec->flags != NVFBC_SETUP_FLAGS || !rec->buffer_out ||
        !zero_except(rec, sizeof *rec, owned, 4)) {
        say("fake_nvfbc: bad set-up record\n");
        return -2;
    }
    if (g_sc.setup != 0) return g_sc.setup;
    if (g_sc.no_buffer) return 0;
    if (!s->buffer) {
        s->buffer_width = max_width() + g_sc.pad;
        size_t bytes = (size_t)s->buffer_width * max_height() * 4;
        s->buffer = static_cast<uint8_t*>(VirtualAlloc(NULL, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (!s->buffer) return -4;
    }
    *rec->buffer_out = s->buffer;
    return 0;
}

// Every pixel of the frame gets `value`, every padding pixel its inverse.
void fill_frame(uint32_t* buf, uint32_t w, uint32_t h, uint32_t bw, uint32_t value) {
    uint64_t pair = ((uint64_t)value << 32) | value;
    if (bw == w) {
        size_t pixels = (size_t)w * h;
        uint64_t* q = reinterpret_cast<uint64_t*>(buf);  // the buffer is page-aligned
        size_t pairs = pixels / 2, i = 0;
        for (; i + 4 <= pairs; i += 4) {
            q[i] = pair;
            q[i + 1] = pair;
            q[i + 2] = pair;
            q[i + 3] = pair;
        }
        for (; i < pairs; i++) q[i] = pair;
        if (pixels & 1) buf[pixels - 1] = value;
        return;
    }
    for (uint32_t y = 0; y < h; y++) {
        uint32_t* row = buf + (size_t)y * bw;
        for (uint32_t x = 0; x < w; x++) row[x] = value;
        for (uint32_t x = w; x < bw; x++) row[x] = ~value;
    }
}

// Holds the grab back until its turn in the scenario's rate; returns the
// performance-counter time it slept. Without spin it sleeps whole
// milliseconds, rounded up: the grab may come up to a millisecond late, but
// the schedule is kept and no CPU is spent waiting, so that the producer's
// CPU at a given rate is not the stand-in's. With spin it sleeps whole
// milliseconds, rounded down, while more than PACE_SPIN_US remains, and spins
// the rest, so that the grab comes at its due time; the spin is the
// stand-in's work (work_pixels), the sleeps are not.
const int64_t PACE_SPIN_US = 1500;   // below this much left, spin
const int64_t PACE_MARGIN_US = 500;  // a sleep before a spin ends at least this long before the due time
int64_t pace() {
    if (g_sc.rate == 0) return 0;
    int64_t period = g_freq.QuadPart / g_sc.rate;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (g_next_due == 0 || now.QuadPart - g_next_due > period) g_next_due = now.QuadPart;
    int64_t slept = 0;
    while (now.QuadPart < g_next_due) {
        int64_t left_us = (g_next_due - now.QuadPart) * 1000000 / g_freq.QuadPart;
        if (g_sc.spin && left_us <= PACE_SPIN_US) {
            YieldProcessor();
            QueryPerformanceCounter(&now);
            continue;
        }
        int64_t ms = g_sc.spin ? (left_us - PACE_MARGIN_US) / 1000 : (left_us + 999) / 1000;
        LARGE_INTEGER before = now;
        Sleep((DWORD)(ms > 0 ? ms : 1));
        QueryPerformanceCounter(&now);
        slept += now.QuadPart - before.QuadPart;
    }
    g_next_due += period;
    return slept;
}

int32_t s_grab(nvfbc_tosys* self, nvfbc_grab_rec* rec) {
    fake_session* s = reinterpret_cast<fake_session*>(self);
    const size_t owned[] = {0, 8, 28, 12};
    if (s->state != SESSION_LIVE) { say("fake_nvfbc: grab on a released session\n"); return -2; }
    if (rec->version != NVFBC_GRAB_VERSION || rec->flags != NVFBC_GRAB_FLAGS || rec->wait_ms != NVFBC_GRAB_WAIT_MS ||
        !rec->info || !zero_except(rec, sizeof *rec, owned, 4) || !zero_from(rec->info, 0, sizeof *rec->info)) {
        say("fake_nvfbc: bad grab record\n");
        return -2;
    }
    if (!s->buffer) { say("fake_nvfbc: grab before set-up\n"); return -2; }
    LARGE_INTEGER entry;
    QueryPerformanceCounter(&entry);
    int64_t slept = pace();
    uint32_t g = ++g_grab_number;
    nvfbc_grab_info* info = rec->info;
    if (g_sc.invalidate && g % g_sc.invalidate == 0) {
        g_creates_to_fail = g_sc.reopen_fail;
        return NVFBC_GRAB_INVALIDATED;
    }
    if (g_sc.fail && g % g_sc.fail == 0) {
        info->must_recreate = g_sc.fail_recreate;
        return g_sc.fail_code;
    }
    if (g_sc.zero && g % g_sc.zero == 0) return 0;

    int which = (int)(((g - 1) / g_sc.size_every) % (uint32_t)g_sc.size_count);
    uint32_t w = g_sc.width[which], h = g_sc.height[which];
    uint32_t* px = reinterpret_cast<uint32_t*>(s->buffer);
    fill_frame(px, w, h, s->buffer_width, g);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    px[0] = (uint32_t)t.QuadPart;
    px[1] = (uint32_t)((uint64_t)t.QuadPart >> 32);
    g_work_ticks += (uint64_t)(t.QuadPart - entry.QuadPart - slept);
    if (g_sc.work_pixels && w >= FAKE_NVFBC_TIME_PIXELS + FAKE_NVFBC_WORK_PIXELS) {
        px[2] = (uint32_t)g_work_ticks;
        px[3] = (uint32_t)(g_work_ticks >> 32);
    }
    info->width = w;
    info->height = h;
    info->buffer_width = s->buffer_width;
    g_ok_grabs++;
    if (g_sc.flag_ok && g_ok_grabs % g_sc.flag_ok == 0) info->must_recreate = 1;
    return 0;
}

int32_t s_unused(nvfbc_tosys*) {
    say("fake_nvfbc: unused session entry called\n");
    return -2;
}

int32_t s_release(nvfbc_tosys* self) {
    fake_session* s = reinterpret_cast<fake_session*>(self);
    if (s->state != SESSION_LIVE) { say("fake_nvfbc: session released twice\n"); return -2; }
    // The record stays allocated (marked gone) so that a late call is caught;
    // the frame buffer goes, so a read of a stale buffer faults.
    s->state = SESSION_GONE;
    if (s->buffer) VirtualFree(s->buffer, 0, MEM_RELEASE);
    s->buffer = NULL;
    g_open_sessions--;
    return 0;
}

const nvfbc_tosys_methods g_methods = {
    s_setup,
    s_grab,
    reinterpret_cast<void*>(s_unused),
    reinterpret_cast<void*>(s_unused),
    s_release,
};

}  // namespace

// ---- exports -----------------------------------------------------------------------

extern "C" int32_t NvFBC_SetGlobalFlags(uint32_t flags) {
    load_scenario();
    if (g_sc.bad) return -100;
    if (flags != NVFBC_GLOBAL_FLAGS) { say("fake_nvfbc: bad global flags\n"); return -2; }
    return 0;
}

extern "C" int32_t NvFBC_Enable(uint32_t enable) {
    load_scenario();
    if (g_sc.bad) return -100;
    if (enable != NVFBC_ENABLE) { say("fake_nvfbc: bad enable value\n"); return -2; }
    return g_sc.enable;
}

extern "C" int32_t NvFBC_GetStatusEx(nvfbc_status_rec* rec) {
    load_scenario();
    if (g_sc.bad) return -100;
    if (!rec || rec->version != NVFBC_STATUS_VERSION || !zero_from(rec, 4, sizeof *rec)) {
        say("fake_nvfbc: bad status record\n");
        return -2;
    }
    if (g_sc.status != 0) return g_sc.status;
    rec->flags = g_sc.possible ? NVFBC_STATUS_CAN_CAPTURE : 0;
    rec->iface_word = g_sc.iface;
    return 0;
}

extern "C" int32_t NvFBC_CreateEx(nvfbc_create_rec* rec) {
    load_scenario();
    if (g_sc.bad) return -100;
    const size_t owned[] = {0, 8};
    if (!rec || rec->version != NVFBC_CREATE_VERSION || rec->interface_type != NVFBC_INTERFACE_TOSYS ||
        !zero_except(rec, sizeof *rec, owned, 2)) {
        say("fake_nvfbc: bad create record\n");
        return -2;
    }
    if (g_sc.create != 0) return g_sc.create;
    if (g_creates_to_fail > 0) {
        g_creates_to_fail--;
        return -1;
    }
    if (g_sc.no_iface) return 0;
    if (g_open_sessions > 0) say("fake_nvfbc: session opened while another is open\n");
    fake_session* s = static_cast<fake_session*>(calloc(1, sizeof *s));
    if (!s) return -4;
    s->methods = &g_methods;
    s->state = SESSION_LIVE;
    g_open_sessions++;
    rec->tosys = s;
    return 0;
}
