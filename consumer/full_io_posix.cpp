// POSIX: the file steps of full_io (consumer/full_io.h), pread and pwrite on
// a descriptor.
#include "consumer/full_io.h"

#include <unistd.h>

static int64_t pread_step(void* ctx, void* buf, size_t n, uint64_t at) {
    return pread((int)*static_cast<full_io_file*>(ctx), buf, n, (off_t)at);
}
static int64_t pwrite_step(void* ctx, void* buf, size_t n, uint64_t at) {
    return pwrite((int)*static_cast<full_io_file*>(ctx), buf, n, (off_t)at);
}

int full_pread(full_io_file file, void* dst, size_t n, uint64_t at) { return full_io(pread_step, &file, dst, n, at); }
int full_pwrite(full_io_file file, const void* src, size_t n, uint64_t at) {
    return full_io(pwrite_step, &file, const_cast<void*>(src), n, at);
}
