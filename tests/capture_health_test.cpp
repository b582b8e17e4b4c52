// The failing-capture rule on its own, with a test clock: when a run of
// failures asks for the failing line and when a success asks for the
// recovered line.
#include <gtest/gtest.h>

#include <string>

#include "capture/capture_health.h"

namespace {

struct health_case {
    const char* name;
    uint32_t start;       // tick of the first turn
    const char* turns;    // 'f' failure, '.' success; one turn every dt ms
    uint32_t dt;
    const char* said;     // per turn: 'F' failing line, 'R' recovered line, '-' nothing
};

TEST(CaptureHealthTest, FailingOnceAfterASecondRecoveredOnceAfterIt) {
    const health_case cases[] = {
        {"successes only", 0, "....", 500, "----"},
        {"one failure", 0, ".f.", 5000, "---"},
        {"failures for 999 ms", 0, "ff", 999, "--"},
        {"failures for exactly 1 s", 0, "ff", 1000, "-F"},
        {"said once however long it lasts", 0, "ffffffff", 1000, "-F------"},
        {"recovered once", 0, "fff..", 600, "--FR-"},
        {"a short run after a long one says nothing", 0, "fff.ff.", 600, "--FR---"},
        {"a new long run is said again", 0, "fff.fff.", 600, "--FR--FR"},
        {"across the tick's wrap", 0xFFFFFE00u, "fff", 500, "--F"},
        {"a failure at the start counts from then", 0, "f", 0, "-"},
    };
    for (const health_case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_health h = {};
        uint32_t tick = c.start;
        std::string said;
        for (const char* t = c.turns; *t; t++) {
            if (*t == 'f') said += capture_health_failed(&h, tick) ? 'F' : '-';
            else said += capture_health_succeeded(&h) ? 'R' : '-';
            tick += c.dt;
        }
        EXPECT_EQ(said, c.said);
    }
}

}  // namespace
