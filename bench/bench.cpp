// deskring_bench: measures the producer's copies, the cursor drawing, the
// still desktop with a moving pointer and the whole producer against the
// machine's best copies, the platform's own screen copy and a peer capturer,
// and prints one table; the same figures go to a JSON file.
//
//   deskring_bench [options]
//     --json FILE         where the JSON goes (default bench.json)
//     --machine FILE      key=value lines describing the machine, printed first
//     --exe FILE          deskring.exe, for the runs of the whole producer
//     --standin FILE      the installed frame-buffer capture stand-in (NvFBC64.dll)
//     --peer FILE         key=value figures of the x11grab run
//     --work DIR          where producer logs go (default .)
//     --seconds N         length of each end-to-end measuring window (default 3)
//     --scale X           repetitions of the in-process parts times X (default 1)
//     --parts LIST        which of copies,still,colour,dda,standin,gdi to run (default all)
//   deskring_bench --idle N   sleeps N seconds: the idle program whose memory
//                             the producer's memory rows quote as Wine's floor
// Environment: DESKRING_XVFB_PID and DESKRING_WINESERVER_PID, the Unix process
// ids of the X server and the wineserver, read through /proc for the runs of
// the whole producer.
//
// A missed target is reported, never an error: the exit status is 0 when the
// table and the JSON were written, 1 on bad usage or when the JSON could not be
// written.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: deskring_bench [--json FILE] [--machine FILE] [--exe FILE] [--standin FILE] [--peer FILE]\n"
            "                      [--work DIR] [--seconds N] [--scale X] [--parts copies,still,colour,dda,standin,gdi]\n");
}

void read_machine(bench_report* r, const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char* eq = strchr(line, '=');
        if (!eq || eq == line) continue;
        *eq = 0;
        r->machine.push_back({line, eq + 1});
    }
    fclose(f);
}

uint32_t env_pid(const char* name) {
    const char* v = getenv(name);
    if (!v || !*v) return 0;
    char* end = NULL;
    unsigned long n = strtoul(v, &end, 10);
    return (*end == 0 && n > 0 && n < 0x7FFFFFFFul) ? (uint32_t)n : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The idle program whose memory is Wine's floor.
    if (argc == 3 && strcmp(argv[1], "--idle") == 0) {
        Sleep((DWORD)atoi(argv[2]) * 1000u);
        return 0;
    }
    std::string json = "bench.json", machine, parts = "copies,still,colour,dda,standin,gdi";
    bench_e2e_args a;
    a.work_dir = ".";
    a.seconds = 3;
    double scale = 1;
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!v) {
            usage();
            return 1;
        }
        if (k == "--json") json = v;
        else if (k == "--machine") machine = v;
        else if (k == "--exe") a.exe = v;
        else if (k == "--standin") a.standin_dll = v;
        else if (k == "--peer") a.peer_file = v;
        else if (k == "--work") a.work_dir = v;
        else if (k == "--seconds") a.seconds = atof(v);
        else if (k == "--scale") scale = atof(v);
        else if (k == "--parts") parts = v;
        else {
            usage();
            return 1;
        }
        i++;
    }
    if (!(a.seconds >= 0.5 && a.seconds <= 600) || !(scale > 0 && scale <= 100)) {
        usage();
        return 1;
    }
    a.xvfb_pid = env_pid("DESKRING_XVFB_PID");
    a.wineserver_pid = env_pid("DESKRING_WINESERVER_PID");

    bench_report r;
    if (!machine.empty()) read_machine(&r, machine.c_str());

    bench_copy_refs refs;
    for (int i = 0; i < 2; i++) {
        refs.best_copy_ms[i] = NAN;
        refs.best_stream_ms[i] = NAN;
        refs.best_index[i] = -1;
        refs.after_wait_ms[i] = NAN;
        refs.stream_after_wait_ms[i] = NAN;
    }
    auto wanted = [&](const char* name) { return ("," + parts + ",").find(std::string(",") + name + ",") != std::string::npos; };
    // Always: every other part takes its reference from the copies measured here.
    fprintf(stderr, "bench: copies, hand-off and cursor drawing in this process\n");
    bench_in_process(&r, &refs, scale);
    if (wanted("still")) {
        fprintf(stderr, "bench: the still desktop with a moving pointer\n");
        bench_still_desktop(&r, &refs, scale);
    }
    if (wanted("colour")) {
        fprintf(stderr, "bench: the advanced-colour conversion in this process\n");
        bench_colour(&r, scale);
    }
    if (wanted("dda")) {
        fprintf(stderr, "bench: the dda backend on the fake duplication in this process\n");
        bench_dda(&r, &refs, a.seconds);
    }
    if (wanted("standin")) {
        fprintf(stderr, "bench: the producer with the capture stand-in\n");
        bench_producer_standin(&r, &refs, &a);
    }
    if (wanted("gdi")) {
        fprintf(stderr, "bench: the gdi producer beside x11grab\n");
        bench_producer_gdi(&r, &refs, &a);
    }
    bench_print(&r);
    if (bench_write_json(&r, json.c_str()) != 0) {
        fprintf(stderr, "deskring_bench: cannot write %s\n", json.c_str());
        return 1;
    }
    return 0;
}
