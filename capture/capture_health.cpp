#include "capture/capture_health.h"

int capture_health_failed_for(capture_health* h, uint32_t tick, uint32_t cause) {
    h->cause = cause;
    if (!h->failing) {
        h->failing = 1;
        h->said = 0;
        h->first_failure = tick;
        return 0;
    }
    if (h->said || (uint32_t)(tick - h->first_failure) < CAPTURE_FAILING_MS) return 0;
    h->said = 1;
    return 1;
}

int capture_health_failed(capture_health* h, uint32_t tick) {
    return capture_health_failed_for(h, tick, DESKRING_CONTRACT_CAPTURE_FAILING);
}

int capture_health_succeeded(capture_health* h) {
    int say = h->said;
    h->failing = 0;
    h->said = 0;
    return say;
}

uint32_t capture_health_flags(const capture_health* h) {
    if (!h->said) return 0;
    return (uint32_t)DESKRING_CONTRACT_CAPTURE_BLOCKED | (h->cause & DESKRING_CONTRACT_CAPTURE_CAUSES);
}
