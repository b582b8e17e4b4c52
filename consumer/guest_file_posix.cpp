// POSIX: guest RAM files through open/pread/pwrite, a shared mapping written
// with process_vm_writev on this very process (the kernel answers EFAULT
// for a page past the file's end where a plain store would raise SIGBUS),
// and lseek(SEEK_DATA) for the holes of a sparse file (tmpfs and the usual
// file systems report them; elsewhere the whole file is read).
#include "consumer/guest_file.h"
#include "consumer/full_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "deskring/deskring.h"

static int os_open(const char* path, int writable, intptr_t* handle) {
    int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return DESKRING_NOT_FOUND;
        if (errno == EACCES || errno == EPERM || errno == EROFS) return DESKRING_DENIED;
        return DESKRING_IO;
    }
    *handle = fd;
    return DESKRING_OK;
}

static void os_close(intptr_t handle) { close((int)handle); }

static int os_length(intptr_t handle, uint64_t* bytes) {
    struct stat st;
    if (fstat((int)handle, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
    *bytes = (uint64_t)st.st_size;
    return 0;
}

static int os_pread(intptr_t handle, uint64_t at, void* dst, size_t n) { return full_pread(handle, dst, n, at); }

static int os_pwrite(intptr_t handle, uint64_t at, const void* src, size_t n) {
    return full_pwrite(handle, src, n, at);
}

// A transfer into this process's own mapping: the kernel walks the
// mapping's pages as it would another process's, and a page it cannot give
// ends the transfer short, which is a failure (a signal never comes).
static int os_copy_in(uint8_t* dst, const void* src, size_t n) {
    struct iovec local = {const_cast<void*>(src), n}, remote = {dst, n};
    ssize_t moved;
    do {
        moved = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    } while (moved < 0 && errno == EINTR);
    return moved >= 0 && (size_t)moved == n ? 0 : 1;
}

static uint8_t* os_map(intptr_t handle, uint64_t bytes) {
    if (bytes == 0 || bytes > (uint64_t)SIZE_MAX) return nullptr;
    void* p = mmap(nullptr, (size_t)bytes, PROT_READ | PROT_WRITE, MAP_SHARED, (int)handle, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

static void os_unmap(uint8_t* view, uint64_t bytes) { munmap(view, (size_t)bytes); }

static uint64_t os_next_data(intptr_t handle, uint64_t at, uint64_t* end) {
    *end = UINT64_MAX;
#ifdef SEEK_DATA
    off_t next = lseek((int)handle, (off_t)at, SEEK_DATA);
    if (next >= 0) {
        off_t hole = lseek((int)handle, next, SEEK_HOLE);
        if (hole > next) *end = (uint64_t)hole;
        return (uint64_t)next >= at ? (uint64_t)next : at;
    }
    // ENXIO: nothing but a hole up to the end of the file.
    if (errno == ENXIO) {
        struct stat st;
        if (fstat((int)handle, &st) == 0 && (uint64_t)st.st_size > at) return (uint64_t)st.st_size;
    }
#else
    (void)handle;
#endif
    return at;
}

const guest_file_os_table guest_file_os_real = {os_open, os_close, os_length,  os_pread,    os_pwrite,
                                                os_map,  os_unmap, os_copy_in, os_next_data};
guest_file_os_table guest_file_os = guest_file_os_real;
