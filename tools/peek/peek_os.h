// The platform calls of deskring-peek, in one table: the clock, sleeping,
// standard output in binary for frames, and the figures `mem` shows. One
// implementation per platform (peek_os_win.cpp, peek_os_posix.cpp) fills
// `peek_os`; tests replace entries to walk error paths.
//
// Callers: the tool's main thread only. The table is written before main
// runs and only tests change it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One key=value line of `mem`.
struct peek_field {
    std::string key;
    std::string value;
};

enum peek_write_result {
    PEEK_WRITE_OK = 0,
    PEEK_WRITE_CLOSED = 1,  // the reader went away (broken pipe): the end, not an error
    PEEK_WRITE_FAILED = 2   // any other failure (disk full, ...)
};

enum peek_mem_result {
    PEEK_MEM_OK = 0,
    PEEK_MEM_NO_PROCESS = 1,  // no such process, or it cannot be opened
    PEEK_MEM_GONE = 2,        // it ended while being measured
    PEEK_MEM_FAILED = 3       // no figure could be read (*error and `unread` say why)
};

struct peek_os_table {
    // The clock the producer stamps frames with, in ns: the performance
    // counter on Windows; on Linux the monotonic clock that Wine's
    // performance counter reads.
    uint64_t (*now_ns)();
    void (*sleep_ms)(uint32_t ms);
    // Standard output carries bytes as they are (no newline translation) and
    // a closed pipe is reported by stdout_write instead of ending the process.
    void (*stdout_binary)();
    // Writes all n bytes to standard output (unbuffered, after stdout's
    // buffer was flushed by the caller).
    int (*stdout_write)(const void* data, size_t n);
    // The memory and handle figures of process pid, as key=value fields;
    // each figure that could not be read (no right to it, not there) goes to
    // `unread` instead, as figure=reason. PEEK_MEM_OK while at least one
    // figure was read.
    int (*process_mem)(uint32_t pid, std::vector<peek_field>* out, std::vector<peek_field>* unread,
                       std::string* error);
    // Which processes --pid numbers, for messages about a pid that is none.
    const char* pid_space;
    // Whether an output file may be written at path: a regular file, or
    // nothing there yet in a folder that exists. 0: yes; 1: no, *why says
    // what is there instead ("a FIFO ..., not a regular file", "a device,
    // not a regular file", "its folder /x does not exist").
    // Nothing is opened (a FIFO's open would wait for a reader).
    int (*output_check)(const char* path, std::string* why);
    // 1 when standard output is a terminal.
    int (*stdout_is_terminal)();
};

extern peek_os_table peek_os;
