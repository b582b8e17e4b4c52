/* The public headers on their own: this file is compiled as C11 and as C++17
 * with warnings as errors, by gcc and by clang, with only include/ on the
 * include path, and run against the shared library. It declares the short
 * names a program or a platform header may have of its own (the Windows SDK
 * has ERROR_* and STATUS_* names): any such name from the headers would clash
 * with these. */
#include <stdio.h>
#include <string.h>

typedef struct producer_header {
    int mine;
} producer_header;
typedef int slot_desc;
typedef int control_block;
enum { STATUS_RUNNING = 100, STATUS_NONE = 101, ERROR_NONE = 102, BACKEND_GDI = 103, COMMAND_RUN = 104 };
#define OK 105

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
    if (strcmp(deskring_status_name(CONTRACT_STATUS_RUNNING), "running") != 0) bad = 1;
    printf("%s: version %u\n", bad ? "FAIL" : "ok", deskring_version_number());
    return bad;
}
