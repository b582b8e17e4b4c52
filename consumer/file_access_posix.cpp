// POSIX: the file read and written with pread/pwrite (a file shortened under
// the reader gives a failed read, never a fault as a mapping would).
#include "consumer/file_access.h"
#include "consumer/full_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "deskring/deskring.h"

struct consumer_file_sys {
    int fd;
};

static int in_file(const consumer_file* f, uint64_t offset, size_t n, uint64_t* at) {
    if (offset > f->size || (uint64_t)n > f->size - offset) return 0;
    *at = f->offset + offset;
    return *at <= (uint64_t)INT64_MAX - n;
}

// One system call per piece, in the core's order: the counter reads around a
// copy stay around it.
static int file_read(void* ctx, uint64_t offset, void* dst, size_t n) {
    consumer_file* f = static_cast<consumer_file*>(ctx);
    uint64_t at;
    if (!f->sys || !in_file(f, offset, n, &at)) return 1;
    return full_pread(f->sys->fd, dst, n, at);
}

static int file_write(void* ctx, uint64_t offset, const void* src, size_t n) {
    consumer_file* f = static_cast<consumer_file*>(ctx);
    uint64_t at;
    if (!f->sys || !f->writable || !in_file(f, offset, n, &at)) return 1;
    return full_pwrite(f->sys->fd, src, n, at);
}

int consumer_file_open(consumer_file* f, const char* path, uint64_t offset, int writable) {
    f->sys = nullptr;
    f->size = 0;
    f->offset = offset;
    f->writable = writable;
    f->why = nullptr;
    if (offset > (uint64_t)INT64_MAX) return DESKRING_INVALID_ARGUMENT;
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever
    // (it is refused below); a regular file or a device ignores the flag for
    // the positioned reads, and it is cleared again.
    int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        consumer_os_note_errno("open", path, e);
        if (e == ENOENT || e == ENOTDIR) {
            f->why = "no such file";
            return DESKRING_NOT_FOUND;
        }
        if (e == EISDIR) {
            f->why = "a directory, not a file";
            return DESKRING_INVALID_ARGUMENT;
        }
        if (e == EACCES || e == EPERM || e == EROFS) {
            f->why = e == EROFS ? "a read-only file system" : "permission denied";
            return DESKRING_DENIED;
        }
        if (e == EMFILE || e == ENFILE) {
            f->why = e == EMFILE ? "no file descriptor left in this process (EMFILE)"
                                 : "no file descriptor left in the system (ENFILE)";
            return DESKRING_NO_MEMORY;
        }
        f->why = "the file could not be opened";
        return DESKRING_IO;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        consumer_os_note_errno("fstat", path, errno);
        close(fd);
        f->why = "the file could not be examined (fstat)";
        return DESKRING_IO;
    }
    if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        close(fd);
        f->why = S_ISDIR(st.st_mode)    ? "a directory, not a file"
                 : S_ISFIFO(st.st_mode) ? "a FIFO, not a file: a region is read at offsets, from a file or a device"
                                        : "a socket, not a file";
        return DESKRING_INVALID_ARGUMENT;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    uint64_t size = DESKRING_CONTRACT_REGION_BYTES;
    if (S_ISREG(st.st_mode)) {
        // A regular file holds what its length says; a device (a machine's
        // memory) is taken to hold the whole region.
        uint64_t len = (uint64_t)st.st_size;
        size = len > offset ? len - offset : 0;
        if (size > DESKRING_CONTRACT_REGION_BYTES) size = DESKRING_CONTRACT_REGION_BYTES;
    } else {
        // A device must give a header at offset now: /dev/null and its kind
        // read nothing and would fail every read later.
        deskring_producer_header h;
        if (full_pread(fd, &h, sizeof h, offset) != 0) {
            close(fd);
            f->why = "a device that reads no producer header at that offset";
            return DESKRING_IO;
        }
    }
    if (size < sizeof(deskring_producer_header)) {
        close(fd);
        f->why = "shorter than a producer header from that offset";
        return DESKRING_IO;
    }
    consumer_file_sys* sys = static_cast<consumer_file_sys*>(malloc(sizeof *sys));
    if (!sys) {
        close(fd);
        f->why = "out of memory";
        return DESKRING_NO_MEMORY;
    }
    sys->fd = fd;
    f->sys = sys;
    f->size = size;
    return DESKRING_OK;
}

void consumer_file_close(consumer_file* f) {
    if (f->sys) {
        close(f->sys->fd);
        free(f->sys);
    }
    f->sys = nullptr;
}

consumer_access consumer_file_access(consumer_file* f) {
    consumer_access a;
    a.ctx = f;
    a.read = file_read;
    a.write = file_write;
    return a;
}

int consumer_file_kind(const char* path, const char** why) {
    *why = nullptr;
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return DESKRING_NOT_FOUND;
        *why = "it could not be examined (stat)";
        return DESKRING_IO;
    }
    if (S_ISREG(st.st_mode)) return DESKRING_OK;
    *why = S_ISDIR(st.st_mode)    ? "a directory, not a file"
           : S_ISFIFO(st.st_mode) ? "a FIFO, not a file (standard input is read with --log -)"
                                  : "a device or socket, not a file";
    return DESKRING_INVALID_ARGUMENT;
}
