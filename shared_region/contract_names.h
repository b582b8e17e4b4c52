// The producer's short names for the contract's records and values
// (include/deskring/contract.h, the one definition of the layout, declares
// them with the prefixes a consumer's program needs beside the platform's
// own headers). Producer code only: consumer/ and tools/ use the public names.
#pragma once

#include "deskring/contract.h"

typedef deskring_slot_desc slot_desc;
typedef deskring_producer_header producer_header;
typedef deskring_control_block control_block;

#define CONTRACT_SHORT_STATUS_(value, NAME, name, meaning) STATUS_##NAME = CONTRACT_STATUS_##NAME,
#define CONTRACT_SHORT_ERROR_(value, NAME, name, meaning) ERROR_##NAME = CONTRACT_ERROR_##NAME,
#define CONTRACT_SHORT_COMMAND_(value, NAME, name, meaning) COMMAND_##NAME = CONTRACT_COMMAND_##NAME,
#define CONTRACT_SHORT_BACKEND_(value, NAME, name, meaning) BACKEND_##NAME = CONTRACT_BACKEND_##NAME,
enum { CONTRACT_STATUS_LIST(CONTRACT_SHORT_STATUS_) };
enum { CONTRACT_ERROR_LIST(CONTRACT_SHORT_ERROR_) };
enum { CONTRACT_COMMAND_LIST(CONTRACT_SHORT_COMMAND_) };
enum { BACKEND_NONE = CONTRACT_BACKEND_NONE, CONTRACT_BACKEND_LIST(CONTRACT_SHORT_BACKEND_) };
#undef CONTRACT_SHORT_STATUS_
#undef CONTRACT_SHORT_ERROR_
#undef CONTRACT_SHORT_COMMAND_
#undef CONTRACT_SHORT_BACKEND_
