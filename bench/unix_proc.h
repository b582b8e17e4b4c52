// Readings of Unix processes (the X server, the wineserver, the producer as
// the kernel sees it) through /proc, reached from this Windows program through
// the Z: drive that maps the Unix root.
//
// Threads: any; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

// CPU seconds of a whole Unix process: the sum of its threads' scheduler
// times (nanoseconds, /proc/PID/task/*/schedstat) when the kernel keeps them,
// else utime + stime (clock ticks); NaN when unreadable. The sum leaves out
// threads that have ended: the processes measured keep theirs.
double proc_cpu_s(uint32_t pid);

// CPU seconds of each thread of a Unix process, at one moment (schedstat,
// else stat).
struct proc_threads {
    int n;
    uint32_t tid[128];
    double cpu_s[128];
};
void proc_read_threads(uint32_t pid, proc_threads* out);

// A process's CPU between two thread readings, in ms: the main thread (the
// Unix thread whose id is the process id runs the program's main thread, the
// presenter loop), the busiest other thread (the capture thread) and the rest.
struct thread_split {
    double main_ms, capture_ms, rest_ms;
    int threads;
};
thread_split proc_split_threads(uint32_t pid, const proc_threads& before, const proc_threads& after);

// One variable of a Unix process's environment ("" when unset).
std::string proc_env(uint32_t pid, const char* name);

// The Unix process whose command line holds `tag`; 0 when there is none.
uint32_t proc_pid_by_tag(const std::string& tag);

// The Unix process whose main thread's name (/proc/PID/comm, which Wine sets
// from SetThreadDescription) is `name`; 0 when there is none. The benchmark
// finds itself this way. And the thread of `pid` of that name (0: none).
uint32_t proc_pid_by_name(const std::string& name);
uint32_t proc_tid_by_name(uint32_t pid, const std::string& name);

// One Unix thread's scheduler figures through files kept open: a read is a
// microsecond, where an open is a round trip through the wineserver.
struct proc_thread_file {
    HANDLE schedstat, stat;
};
// 0: both opened.
int proc_thread_open(uint32_t pid, uint32_t tid, proc_thread_file* f);
void proc_thread_close(proc_thread_file* f);
// Seconds on the CPU and waiting on a run queue, and the state letter ('R'
// running or runnable, 'S' sleeping...). The kernel brings a running
// thread's figures up to date only at its clock ticks (4 ms apart on this
// machine) and when it stops running: a thread reads its own exactly after
// SwitchToThread, another thread's exactly while that one is not running.
// 0: read.
int proc_thread_read(const proc_thread_file* f, double* cpu_s, double* wait_s, char* state);

// A Unix process's memory read as the kernel's file of it, /proc/PID/mem, at
// the Windows addresses (under Wine a Windows address is the Unix one): the
// reads are the kernel's alone and stop no thread of the process, where the
// platform's process reader goes through the wineserver and costs the process
// CPU of its own. The file opened for positioned reads (ReadFile with an
// offset, the offset an address), or INVALID_HANDLE_VALUE.
HANDLE proc_mem_open(uint32_t pid);
