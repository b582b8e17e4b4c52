#include "consumer/process_access.h"

#include <windows.h>

static int proc_read(void* ctx, uint64_t offset, void* dst, size_t n) {
    consumer_process* cp = static_cast<consumer_process*>(ctx);
    SIZE_T got = 0;
    if (!ReadProcessMemory((HANDLE)cp->process, (LPCVOID)(uintptr_t)(cp->base + offset), dst, n, &got)) return 1;
    return got == n ? 0 : 1;
}

static int proc_write(void* ctx, uint64_t offset, const void* src, size_t n) {
    consumer_process* cp = static_cast<consumer_process*>(ctx);
    SIZE_T put = 0;
    if (!WriteProcessMemory((HANDLE)cp->process, (LPVOID)(uintptr_t)(cp->base + offset), src, n, &put)) return 1;
    return put == n ? 0 : 1;
}

int consumer_process_open(consumer_process* cp, uint32_t pid, uint64_t base, unsigned long* error) {
    cp->process = NULL;
    cp->base = base;
    cp->pid = pid;
    HANDLE h = OpenProcess(PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION | PROCESS_QUERY_INFORMATION |
                               SYNCHRONIZE,
                           FALSE, pid);
    if (!h) {
        if (error) *error = GetLastError();
        return 1;
    }
    cp->process = h;
    return 0;
}

void consumer_process_close(consumer_process* cp) {
    if (cp->process) CloseHandle((HANDLE)cp->process);
    cp->process = NULL;
}

consumer_access consumer_process_access(consumer_process* cp) {
    consumer_access a;
    a.ctx = cp;
    a.read = proc_read;
    a.write = proc_write;
    return a;
}

int consumer_process_alive(const consumer_process* cp) {
    if (!cp->process) return 0;
    return WaitForSingleObject((HANDLE)cp->process, 0) == WAIT_TIMEOUT;
}
