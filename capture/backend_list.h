// The capture backends, one row each, in the order they are tried: the
// contract's CONTRACT_BACKEND_LIST (include/deskring/contract.h), whose rows
// give the id the producer header's backend_id reports and the name that
// EYES matches and the log lines print. Each row's name is also its module:
// `name`_init in capture/`name`.cpp is its init.
//
// Adding a backend: its own file with its init, one row in the contract's
// list.
#pragma once

#include <stdint.h>

#include "shared_region/contract_names.h"

// EYES_BACKEND_LIST(ROW): ROW(value, NAME, name, meaning) for each backend.
#define EYES_BACKEND_LIST(ROW) CONTRACT_BACKEND_LIST(ROW)

// The name of a backend id: "none" for 0, "unknown" for an id no row has.
static inline const char* eyes_backend_name(uint32_t id) {
#define EYES_NAME_CASE(value, NAME, name, meaning) \
    if (id == (uint32_t)(value)) return #name;
    EYES_BACKEND_LIST(EYES_NAME_CASE)
#undef EYES_NAME_CASE
    return id == BACKEND_NONE ? "none" : "unknown";
}
