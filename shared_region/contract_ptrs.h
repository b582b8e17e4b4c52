// The three places of the contract in this process: what every operation on
// the producer header, the ring and the control block takes. region_create
// hands them out in region_info; the presenter record keeps a copy as its
// first member and passes &pr->contract to the contract operations.
//
// Threads: the main thread only, like every operation that takes it.
#pragma once

#include <cstdint>

#include "shared_region/contract.h"

struct contract_ptrs {
    producer_header* producer;  // region base: the producer header
    control_block* control;     // base + 4096: the control block
    uint8_t* ring;              // base + 2 MiB: slot 0 of the ring
};
