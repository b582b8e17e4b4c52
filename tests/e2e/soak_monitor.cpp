// soak_monitor: watches a running producer from outside. Every 10 ms it reads
// the producer header (heartbeat, frame_count); every --sample-ms (default
// 250) it samples the process's private bytes, working set, handle count and
// thread count and appends one line to a CSV file.
//
//   soak_monitor --pid PID --log FILE --csv FILE [--seconds N] [--stall-ms N] [--sample-ms N] [--scribbled]
//
// --scribbled: another consumer writes into the producer header (soak_fuzz
// --scribble); a frame_count that carries one of its values (soak_common.h)
// is not taken as the producer's.
//
// Heartbeat stall: a heartbeat value read unchanged at two moments more than
// --stall-ms apart (default 1000). Measured between reads that both saw the
// same value, so a monitor that was itself held up cannot report a stall
// that did not happen; the longest gap between two reads that saw the value
// change is reported too (it includes the monitor's own lateness).
//
// Memory figures: private bytes are PrivateUsage, or PagefileUsage where the
// platform leaves PrivateUsage 0 (Wine); the handle count is
// GetProcessHandleCount, or where that answers 0 (Wine) the number of the
// process's entries in the system handle list. Threads come from a thread
// snapshot.
//
// CSV columns: t_ms,private_bytes,working_set,handles,threads,heartbeat,frame_count,status
// Summary on standard output, one line:
//   soak_monitor: seconds E, samples S, heartbeat H0 -> H1, longest unchanged U ms,
//   longest between changes G ms, stalls K, frame_count F0 -> F1, went back B,
//   private P0 -> P1, working set W0 -> W1, handles N0 -> N1, threads T0 -> T1
// Exit status: 0 no stall and frame_count never went back; 1 otherwise;
// 2 bad usage or no access; 3 the producer went away.
#include "tests/e2e/soak_common.h"
#include "consumer/process_access_win.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cinttypes>
#include <vector>

namespace {

const char* WHO = "soak_monitor";

struct sample {
    uint64_t priv = 0, ws = 0;
    uint32_t handles = 0, threads = 0;
};

// The process's entries in the system handle list (information class 16),
// whose entries are: owner pid (32 bits), type, flags, handle (16 bits),
// object pointer, access mask.
uint32_t system_handles_of(uint32_t pid) {
    typedef LONG(WINAPI * query_fn)(ULONG, PVOID, ULONG, PULONG);
    static query_fn query = nullptr;
    if (!query) {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        query = ntdll ? (query_fn)(void*)GetProcAddress(ntdll, "NtQuerySystemInformation") : nullptr;
        if (!query) return 0;
    }
    struct entry {
        ULONG owner;
        BYTE type, flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    static std::vector<uint8_t> buf(1u << 20);
    for (int tries = 0; tries < 6; tries++) {
        ULONG len = 0;
        LONG st = query(16, buf.data(), (ULONG)buf.size(), &len);
        if (st == (LONG)0xC0000004L) {  // buffer too small
            buf.resize(buf.size() * 2);
            continue;
        }
        if (st != 0) return 0;
        ULONG n;
        memcpy(&n, buf.data(), sizeof n);
        const size_t first = sizeof(void*);  // the count, padded to the entries' alignment
        if (first + (size_t)n * sizeof(entry) > buf.size()) return 0;
        uint32_t mine = 0;
        for (ULONG i = 0; i < n; i++) {
            entry e;
            memcpy(&e, buf.data() + first + (size_t)i * sizeof(entry), sizeof e);
            if (e.owner == pid) mine++;
        }
        return mine;
    }
    return 0;
}

uint32_t threads_of(uint32_t pid) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    uint32_t n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pid) n++;
    CloseHandle(snap);
    return n;
}

bool take_sample(const consumer_process* cp, sample* s) {
    PROCESS_MEMORY_COUNTERS_EX pm;
    memset(&pm, 0, sizeof pm);
    pm.cb = sizeof pm;
    HANDLE h = cp->sys->process;
    if (!GetProcessMemoryInfo(h, (PROCESS_MEMORY_COUNTERS*)&pm, sizeof pm)) return false;
    s->priv = pm.PrivateUsage ? pm.PrivateUsage : pm.PagefileUsage;
    s->ws = pm.WorkingSetSize;
    DWORD handles = 0;
    if (!GetProcessHandleCount(h, &handles)) handles = 0;
    s->handles = handles ? (uint32_t)handles : system_handles_of(cp->pid);
    s->threads = threads_of(cp->pid);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t pid = 0;
    const char* log = nullptr;
    const char* csv_path = nullptr;
    double seconds = 10;
    uint64_t stall_ms = 1000, sample_ms = 250;
    bool scribbled = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--scribbled") {
            scribbled = true;
            continue;
        }
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t n = 0;
        bool ok = true;
        if (a == "--pid" && soak_u64(v, &n) && n && n <= 0xFFFFFFFFull) pid = (uint32_t)n;
        else if (a == "--log" && v) log = v;
        else if (a == "--csv" && v) csv_path = v;
        else if (a == "--seconds" && reader_seconds(v, &seconds)) {}
        else if (a == "--stall-ms" && soak_u64(v, &n) && n) stall_ms = n;
        else if (a == "--sample-ms" && soak_u64(v, &n) && n >= 10 && n <= 60000) sample_ms = n;
        else ok = false;
        if (!ok) {
            pid = 0;
            break;
        }
        i++;
    }
    if (!pid || !log || !csv_path) {
        fprintf(stderr, "usage: soak_monitor --pid PID --log FILE --csv FILE [--seconds N] [--stall-ms N] [--sample-ms N]"
                        " [--scribbled]\n");
        return 2;
    }
    consumer_process cp;
    consumer_access a;
    if (soak_attach(WHO, pid, log, &cp, &a)) return 2;
    FILE* csv = fopen(csv_path, "wb");
    if (!csv) {
        fprintf(stderr, "%s: cannot write %s\n", WHO, csv_path);
        return 2;
    }
    fprintf(csv, "t_ms,private_bytes,working_set,handles,threads,heartbeat,frame_count,status\n");

    soak_kind stall = {"heartbeat stall", 0}, back = {"frame_count went back", 0};
    producer_header h;
    if (consumer_read_header(&a, &h) != DESKRING_OK) return 3;
    double start = soak_now(), end = start + seconds;
    uint64_t beat = h.heartbeat, beat0 = h.heartbeat;
    double beat_first = start, beat_last = start, beat_changed = start;
    double longest_same = 0, longest_between = 0;
    uint64_t count0 = h.frame_count, last_count = h.frame_count;
    sample first, last;
    bool have_first = false;
    uint64_t samples = 0;
    double next_sample = start;
    bool gone = false;

    for (;;) {
        double now = soak_now();
        if (now >= end) break;
        if (now >= next_sample) {
            sample s;
            if (!take_sample(&cp, &s)) {
                if (!consumer_process_alive(&cp)) {
                    gone = true;
                    break;
                }
            } else {
                if (!have_first) first = s;
                have_first = true;
                last = s;
                samples++;
                fprintf(csv, "%.0f,%" PRIu64 ",%" PRIu64 ",%u,%u,%" PRIu64 ",%" PRIu64 ",%u\n", (now - start) * 1000.0,
                        s.priv, s.ws, s.handles, s.threads, h.heartbeat, h.frame_count, h.status);
                fflush(csv);
            }
            next_sample += sample_ms / 1000.0;
            if (next_sample < now) next_sample = now + sample_ms / 1000.0;
        }
        Sleep(10);
        if (consumer_read_header(&a, &h) != DESKRING_OK) {
            if (!consumer_process_alive(&cp)) {
                gone = true;
                break;
            }
            continue;
        }
        // A heartbeat another consumer scribbled is not a beat.
        if (scribbled && soak_tagged64(h.heartbeat)) continue;
        double t = soak_now();
        if (h.heartbeat == beat) {
            beat_last = t;
        } else {
            double same = beat_last - beat_first;
            if (same > longest_same) longest_same = same;
            if (same * 1000.0 > (double)stall_ms)
                soak_violation(WHO, &stall, "heartbeat %" PRIu64 " unchanged for %.0f ms at %.1f s", beat, same * 1000.0,
                               beat_first - start);
            double between = t - beat_changed;
            if (between > longest_between) longest_between = between;
            beat = h.heartbeat;
            beat_first = beat_last = beat_changed = t;
        }
        if (scribbled && soak_scribbled_count(h.frame_count)) continue;
        if (h.frame_count < last_count)
            soak_violation(WHO, &back, "%" PRIu64 " after %" PRIu64, h.frame_count, last_count);
        last_count = h.frame_count;
    }
    // The value still unchanged at the end counts as well.
    double same = beat_last - beat_first;
    if (same > longest_same) longest_same = same;
    if (!gone && same * 1000.0 > (double)stall_ms)
        soak_violation(WHO, &stall, "heartbeat %" PRIu64 " unchanged for %.0f ms at the end", beat, same * 1000.0);
    fclose(csv);

    printf("soak_monitor: seconds %.1f, samples %" PRIu64 ", heartbeat %" PRIu64 " -> %" PRIu64
           ", longest unchanged %.0f ms, longest between changes %.0f ms, stalls %" PRIu64 ", frame_count %" PRIu64
           " -> %" PRIu64 ", went back %" PRIu64 ", private %" PRIu64 " -> %" PRIu64 ", working set %" PRIu64 " -> %" PRIu64
           ", handles %u -> %u, threads %u -> %u\n",
           soak_now() - start, samples, beat0, h.heartbeat, longest_same * 1000.0, longest_between * 1000.0, stall.count,
           count0, last_count, back.count, first.priv, last.priv, first.ws, last.ws, first.handles, last.handles,
           first.threads, last.threads);
    fflush(stdout);
    consumer_process_close(&cp);
    if (gone) {
        fprintf(stderr, "%s: the producer went away\n", WHO);
        return 3;
    }
    return stall.count || back.count ? 1 : 0;
}
