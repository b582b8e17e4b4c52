// deskring-peek's command line: one table of commands and options (built with
// CLI11) that both parses the arguments and writes the --help texts, so what
// the help says and what the parser takes cannot drift apart.
//
// Callers: main, once, before anything else; tests. Single-threaded. The
// parser keeps nothing: everything it learnt is in the peek_args record the
// caller owns.
#pragma once

#include <cstdint>
#include <string>

// Exit status of deskring-peek, the README's table.
enum peek_exit {
    PEEK_EXIT_DONE = 0,
    PEEK_EXIT_IO = 1,           // a read or write failed, or the frame cannot be read
    PEEK_EXIT_USAGE = 2,        // bad arguments
    PEEK_EXIT_NO_PROCESS = 3,   // no such process, several of that name, or it cannot be opened
    PEEK_EXIT_NOT_CONTRACT = 4, // the address given (--addr, --log) holds no contract
    PEEK_EXIT_GONE = 5,         // the producer exited
    PEEK_EXIT_TIMEOUT = 6,      // no acknowledgement, no frame in time
    PEEK_EXIT_NO_REGION = 7,    // the process holds no contract (searched without --addr/--log)
    PEEK_EXIT_SEVERAL = 8,      // the process holds several contracts: give --addr
    PEEK_EXIT_SIZE_CHANGED = 9  // stream: the frame size changed; the stream ended before it
};

enum peek_command {
    PEEK_NONE = 0,
    PEEK_STATUS,
    PEEK_SNAP,
    PEEK_CONTROL,
    PEEK_MEM,
    PEEK_PID,
    PEEK_STREAM
};

// control's run/pause/stop choice.
enum peek_run_command {
    PEEK_RUN_UNSET = 0,
    PEEK_RUN_RUN,
    PEEK_RUN_PAUSE,
    PEEK_RUN_STOP
};

struct peek_args {
    peek_command command = PEEK_NONE;

    // The producer: a process (pid, or an executable name), and optionally
    // where its region is (an address, or a log holding the contract line).
    bool have_pid = false;
    uint32_t pid = 0;
    std::string pid_of;        // empty: not given
    bool have_addr = false;
    uint64_t addr = 0;
    std::string log;           // empty: not given; "-": standard input

    // Or a producer inside a virtual machine: its guest RAM file, where RAM
    // lies in it (a QEMU machine type and RAM size; 0: the file's length),
    // and the shortcuts (0: not given).
    std::string guest_ram;     // empty: not given
    std::string machine = "pc";
    uint64_t ram_size = 0;
    uint64_t cr3 = 0;
    uint64_t gva = 0;

    // status
    bool watch = false;
    uint32_t interval_ms = 1000;
    uint32_t count = 0;        // status --watch and stream: 0 means no limit

    // status, snap, control, stream
    std::string file;          // snap's output file
    uint32_t timeout_ms = 0;   // the command's default once parsed; also how long a producer's region
                               // that is not there yet is waited for (a producer still starting)
    uint64_t min_frame = 1;

    // control
    peek_run_command run = PEEK_RUN_UNSET;
    bool have_fps = false;
    uint32_t fps = 0;
    bool have_cursor = false;
    uint32_t cursor = 0;
    bool request = false;
    bool wait_request = false;

    // stream
    double seconds = 0;        // 0: no limit
    bool stats = false;
    bool nut = false;          // --format nut: NUT instead of raw rows
};

enum peek_parse_result {
    PEEK_PARSE_RUN = 0,        // *args holds a command to run
    PEEK_PARSE_HELP = 1,       // *text is the help or the version asked for (stdout, exit 0)
    PEEK_PARSE_ERROR = 2       // *text is the one-line reason (stderr, exit PEEK_EXIT_USAGE)
};

// Parses argv[1..argc-1]. Options of the target (--pid, --pid-of, --addr,
// --log) may stand before or after the command.
int peek_args_parse(int argc, const char* const* argv, peek_args* args, std::string* text);

// A size in bytes, with an optional K, M, G or T suffix (powers of 1024, as
// QEMU's -m takes them). 0: parsed.
int peek_parse_size(const char* s, uint64_t* out);

// Strict parsers shared with the commands. 0: parsed.
int peek_parse_hex_u64(const char* s, uint64_t* out);  // with or without 0x
