// Ring publication and control snapshot: the two lock-free protocols of the
// running producer. See include/deskring/contract.h for the writer/reader sketch.
//
// Threads: the main thread (the presenter loop) only. Both take the
// presenter's contract pointers.
#pragma once

#include <cstdint>

#include "shared_region/contract_ptrs.h"

struct control_values {
    uint32_t seq;
    uint32_t command;
    uint32_t fps;
    uint32_t cursor;
    uint32_t request;
    uint32_t reserved0;
    uint32_t reserved1;
};

// Publishes height rows of width*4 packed bytes into slot (latest_slot+1)%3.
// 0: published. 1: height*width*4 > 32 MiB; nothing in the region was touched.
int ring_publish(contract_ptrs* c, const void* pixels, uint32_t width, uint32_t height, uint64_t timestamp_ns);

// 1: a consistent copy of the control block is in *out. 0: none in 16
// back-to-back attempts; *out untouched.
int control_snapshot(contract_ptrs* c, control_values* out);
