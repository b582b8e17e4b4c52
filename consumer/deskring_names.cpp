// The names of the contract's values (statuses, errors, commands, backends,
// capture flags), from the contract's lists.
#include "deskring/deskring.h"

#define NAME_CASE(value, NAME, name, meaning) \
    case value: return #name;

const char* deskring_status_name(uint32_t status) {
    switch (status) {
        DESKRING_CONTRACT_STATUS_LIST(NAME_CASE)
    default: return "unknown";
    }
}

const char* deskring_error_name(uint32_t error) {
    switch (error) {
        DESKRING_CONTRACT_ERROR_LIST(NAME_CASE)
    default: return "unknown";
    }
}

const char* deskring_command_name(uint32_t command) {
    switch (command) {
        DESKRING_CONTRACT_COMMAND_LIST(NAME_CASE)
    default: return "unknown";
    }
}

const char* deskring_backend_name(uint32_t backend_id) {
    switch (backend_id) {
    case DESKRING_CONTRACT_BACKEND_NONE: return "none";
        DESKRING_CONTRACT_BACKEND_LIST(NAME_CASE)
    default: return "unknown";
    }
}

const char* deskring_capture_flag_name(uint32_t flag) {
    switch (flag) {
        DESKRING_CONTRACT_CAPTURE_FLAG_LIST(NAME_CASE)
    default: return "unknown";
    }
}

#undef NAME_CASE
