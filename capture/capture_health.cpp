#include "capture/capture_health.h"

int capture_health_failed(capture_health* h, uint32_t tick) {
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

int capture_health_succeeded(capture_health* h) {
    int say = h->said;
    h->failing = 0;
    h->said = 0;
    return say;
}
