// POSIX: the file read and written with pread/pwrite (a file shortened under
// the reader gives a failed read, never a fault as a mapping would).
#include "consumer/file_access.h"
#include "consumer/full_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deskring/deskring.h"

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
    if (f->fd < 0 || !in_file(f, offset, n, &at)) return 1;
    return full_pread(f->fd, dst, n, at);
}

static int file_write(void* ctx, uint64_t offset, const void* src, size_t n) {
    consumer_file* f = static_cast<consumer_file*>(ctx);
    uint64_t at;
    if (f->fd < 0 || !f->writable || !in_file(f, offset, n, &at)) return 1;
    return full_pwrite(f->fd, src, n, at);
}

int consumer_file_open(consumer_file* f, const char* path, uint64_t offset, int writable) {
    f->fd = -1;
    f->handle = nullptr;
    f->size = 0;
    f->offset = offset;
    f->writable = writable;
    if (offset > (uint64_t)INT64_MAX) return DESKRING_INVALID_ARGUMENT;
    int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        consumer_os_note_errno("open", path, errno);
        if (errno == ENOENT || errno == ENOTDIR) return DESKRING_NOT_FOUND;
        if (errno == EACCES || errno == EPERM || errno == EROFS) return DESKRING_DENIED;
        return DESKRING_IO;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        consumer_os_note_errno("fstat", path, errno);
        close(fd);
        return DESKRING_IO;
    }
    uint64_t size = CONTRACT_REGION_BYTES;
    if (S_ISREG(st.st_mode)) {
        // A regular file holds what its length says; a device (a machine's
        // memory) is taken to hold the whole region.
        uint64_t len = (uint64_t)st.st_size;
        size = len > offset ? len - offset : 0;
        if (size > CONTRACT_REGION_BYTES) size = CONTRACT_REGION_BYTES;
    }
    if (size < sizeof(deskring_producer_header)) {
        close(fd);
        return DESKRING_IO;
    }
    f->fd = fd;
    f->size = size;
    return DESKRING_OK;
}

void consumer_file_close(consumer_file* f) {
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
}

consumer_access consumer_file_access(consumer_file* f) {
    consumer_access a;
    a.ctx = f;
    a.read = file_read;
    a.write = file_write;
    return a;
}
