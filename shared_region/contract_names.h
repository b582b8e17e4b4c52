// The producer's short names for the contract's records and values
// (include/deskring/contract.h, the one definition of the layout, declares
// them with the prefixes a consumer's program needs beside the platform's
// own headers). Producer code only: consumer/ and tools/ use the public names.
#pragma once

#include "deskring/contract.h"

typedef deskring_slot_desc slot_desc;
typedef deskring_producer_header producer_header;
typedef deskring_control_block control_block;

#define SHORT_NAME_STATUS_(value, NAME, name, meaning) STATUS_##NAME = DESKRING_CONTRACT_STATUS_##NAME,
#define SHORT_NAME_ERROR_(value, NAME, name, meaning) ERROR_##NAME = DESKRING_CONTRACT_ERROR_##NAME,
#define SHORT_NAME_COMMAND_(value, NAME, name, meaning) COMMAND_##NAME = DESKRING_CONTRACT_COMMAND_##NAME,
#define SHORT_NAME_BACKEND_(value, NAME, name, meaning) BACKEND_##NAME = DESKRING_CONTRACT_BACKEND_##NAME,
enum { DESKRING_CONTRACT_STATUS_LIST(SHORT_NAME_STATUS_) };
enum { DESKRING_CONTRACT_ERROR_LIST(SHORT_NAME_ERROR_) };
enum { DESKRING_CONTRACT_COMMAND_LIST(SHORT_NAME_COMMAND_) };
enum { BACKEND_NONE = DESKRING_CONTRACT_BACKEND_NONE, DESKRING_CONTRACT_BACKEND_LIST(SHORT_NAME_BACKEND_) };
#undef SHORT_NAME_STATUS_
#undef SHORT_NAME_ERROR_
#undef SHORT_NAME_COMMAND_
#undef SHORT_NAME_BACKEND_
