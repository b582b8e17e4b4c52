// The capture backends, one row each, in the order they are tried: the id the
// producer header's backend_id reports (a contract value) and the name that
// EYES matches and the log lines print. Each row's name is also its module:
// `name`_init in capture/`name`.cpp is its init.
//
// Adding a backend: its own file with its init, one id in the contract's
// BACKEND_* values, one row here.
//
// Standard C and C++ only, so the tools that name a backend_id include it too.
#pragma once

#include <stdint.h>

#include "shared_region/contract.h"

#define EYES_BACKEND_LIST(ROW) \
    ROW(BACKEND_NVFBC, nvfbc)  \
    ROW(BACKEND_DDA, dda)      \
    ROW(BACKEND_GDI, gdi)

// The name of a backend id: "none" for 0, "unknown" for an id no row has.
static inline const char* eyes_backend_name(uint32_t id) {
#define EYES_NAME_CASE(id_, name_) \
    if (id == (uint32_t)(id_)) return #name_;
    EYES_BACKEND_LIST(EYES_NAME_CASE)
#undef EYES_NAME_CASE
    return id == BACKEND_NONE ? "none" : "unknown";
}
