/* The public headers on their own: this file is compiled as C11 and as C++17
 * with warnings as errors, by gcc and by clang, with only include/ on the
 * include path, and run against the shared library. It declares the short
 * names a program or a platform header may have of its own (the Windows SDK
 * has ERROR_* and STATUS_* names): any such name from the headers would clash
 * with these. It is built once more with DESKRING_NO_DEPRECATED, which leaves
 * out the old CONTRACT_* spellings, and otherwise checks them. */
#include <stdio.h>
#include <string.h>

typedef struct producer_header {
    int mine;
} producer_header;
typedef int slot_desc;
typedef int control_block;
enum { STATUS_RUNNING = 100, STATUS_NONE = 101, ERROR_NONE = 102, BACKEND_GDI = 103, COMMAND_RUN = 104 };
#define OK 105
/* Compiled with DESKRING_NO_DEPRECATED, the headers leave the old unprefixed
 * spellings to the program. */
#ifdef DESKRING_NO_DEPRECATED
enum { CONTRACT_SLOT_BYTES = 106, CONTRACT_STATUS_RUNNING = 107 };
typedef int CONTRACT_REGION_BYTES;
#endif

#include "deskring/deskring.h"

int main(void) {
    producer_header mine = {STATUS_RUNNING + ERROR_NONE + BACKEND_GDI + COMMAND_RUN + STATUS_NONE + OK};
    deskring_producer_header h;
    memset(&h, 0, sizeof h);
    int bad = 0;
    /* The library's version is the header's. */
    if (deskring_version_number() != (unsigned)DESKRING_VERSION_NUMBER) {
        printf("library version %u, header %d\n", deskring_version_number(), DESKRING_VERSION_NUMBER);
        bad = 1;
    }
    if (DESKRING_VERSION_NUMBER != DESKRING_VERSION_MAJOR * 10000 + DESKRING_VERSION_MINOR * 100 + DESKRING_VERSION_PATCH)
        bad = 1;
    if (deskring_check_header(&h) != DESKRING_BAD_CONTRACT || mine.mine != 615) bad = 1;
    if (strcmp(deskring_status_name(DESKRING_CONTRACT_STATUS_RUNNING), "running") != 0) bad = 1;
    /* The version string spells the version's numbers. */
    char spelled[32];
    snprintf(spelled, sizeof spelled, "%d.%d.%d", DESKRING_VERSION_MAJOR, DESKRING_VERSION_MINOR, DESKRING_VERSION_PATCH);
    if (strcmp(DESKRING_VERSION_STRING, spelled) != 0) {
        printf("DESKRING_VERSION_STRING \"%s\", the numbers %s\n", DESKRING_VERSION_STRING, spelled);
        bad = 1;
    }
#ifdef DESKRING_NO_DEPRECATED
    if (CONTRACT_SLOT_BYTES + CONTRACT_STATUS_RUNNING != 213 || sizeof(CONTRACT_REGION_BYTES) != sizeof(int)) bad = 1;
#else
    /* The deprecated spellings are the prefixed names' values. */
    if (CONTRACT_REGION_BYTES != DESKRING_CONTRACT_REGION_BYTES || CONTRACT_SLOT_BYTES != DESKRING_CONTRACT_SLOT_BYTES ||
        CONTRACT_NO_SLOT != DESKRING_CONTRACT_NO_SLOT || CONTRACT_VERSION != DESKRING_CONTRACT_VERSION ||
        CONTRACT_CONTROL_OFFSET != DESKRING_CONTRACT_CONTROL_OFFSET || CONTRACT_RING_OFFSET != DESKRING_CONTRACT_RING_OFFSET)
        bad = 1;
#define OLD_NAME_CHECK(value, NAME, name, meaning) \
    if (CONTRACT_STATUS_##NAME != DESKRING_CONTRACT_STATUS_##NAME) bad = 1;
    CONTRACT_STATUS_LIST(OLD_NAME_CHECK)
#undef OLD_NAME_CHECK
#define OLD_NAME_CHECK(value, NAME, name, meaning) \
    if (CONTRACT_BACKEND_##NAME != DESKRING_CONTRACT_BACKEND_##NAME) bad = 1;
    CONTRACT_BACKEND_LIST(OLD_NAME_CHECK)
#undef OLD_NAME_CHECK
    if (CONTRACT_COMMAND_PAUSE != DESKRING_CONTRACT_COMMAND_PAUSE || CONTRACT_ERROR_NO_BACKEND != DESKRING_CONTRACT_ERROR_NO_BACKEND ||
        CONTRACT_BACKEND_NONE != 0 || CONTRACT_BACKEND_COUNT != DESKRING_CONTRACT_BACKEND_COUNT)
        bad = 1;
#endif
    printf("%s: version %u\n", bad ? "FAIL" : "ok", deskring_version_number());
    return bad;
}
