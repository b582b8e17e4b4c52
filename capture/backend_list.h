// The capture backends, one row each, in the order they are tried: the
// contract's DESKRING_CONTRACT_BACKEND_LIST (include/deskring/contract.h),
// whose rows give the id the producer header's backend_id reports and the
// name that EYES matches and the log lines print (the consumer library's
// deskring_backend_name gives the same). Each row's name is also its module:
// `name`_init in capture/`name`.cpp is its init.
//
// Adding a backend: its own file with its init, one row in the contract's
// list.
#pragma once

#include <stdint.h>

#include "shared_region/contract_names.h"

// EYES_BACKEND_LIST(ROW): ROW(value, NAME, name, meaning) for each backend.
#define EYES_BACKEND_LIST(ROW) DESKRING_CONTRACT_BACKEND_LIST(ROW)
