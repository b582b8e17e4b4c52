// The backend table: one eyes_backend per row of EYES_BACKEND_LIST
// (capture/backend_list.h), in its order, each with its backend's init
// (capture/eyes.h). The entry point walks it. Any thread; the table is
// constant.
#pragma once

#include <cstdint>

#include "capture/eyes.h"

// Returns the table's first entry and writes the entry count to *count.
const eyes_backend* eyes_get_backends(int32_t* count);
