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
    const char* blocked;  // per turn, after it: 'B' capture_flags say blocked, '-' they are 0
};

TEST(CaptureHealthTest, FailingOnceAfterASecondRecoveredOnceAfterIt) {
    const health_case cases[] = {
        {"successes only", 0, "....", 500, "----", "----"},
        {"one failure", 0, ".f.", 5000, "---", "---"},
        {"failures for 999 ms", 0, "ff", 999, "--", "--"},
        {"failures for exactly 1 s", 0, "ff", 1000, "-F", "-B"},
        {"said once however long it lasts", 0, "ffffffff", 1000, "-F------", "-BBBBBBB"},
        {"recovered once", 0, "fff..", 600, "--FR-", "--B--"},
        {"a short run after a long one says nothing", 0, "fff.ff.", 600, "--FR---", "--B----"},
        {"a new long run is said again", 0, "fff.fff.", 600, "--FR--FR", "--B---B-"},
        {"across the tick's wrap", 0xFFFFFE00u, "fff", 500, "--F", "--B"},
        {"a failure at the start counts from then", 0, "f", 0, "-", "-"},
    };
    for (const health_case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_health h = {};
        uint32_t tick = c.start;
        std::string said, blocked;
        for (const char* t = c.turns; *t; t++) {
            if (*t == 'f') said += capture_health_failed(&h, tick) ? 'F' : '-';
            else said += capture_health_succeeded(&h) ? 'R' : '-';
            uint32_t flags = capture_health_flags(&h);
            if (flags != 0 && flags != (DESKRING_CONTRACT_CAPTURE_BLOCKED | DESKRING_CONTRACT_CAPTURE_FAILING))
                ADD_FAILURE() << "flags " << flags;
            blocked += flags ? 'B' : '-';
            tick += c.dt;
        }
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(blocked, c.blocked);
    }
}

// The cause is the latest failure's, whatever the run began with; a run of
// another cause after a success starts anew.
TEST(CaptureHealthTest, BlockedCarriesTheLatestCause) {
    const uint32_t BLOCKED = DESKRING_CONTRACT_CAPTURE_BLOCKED;
    capture_health h = {};
    capture_health_failed_for(&h, 0, DESKRING_CONTRACT_CAPTURE_NO_ACCESS);
    EXPECT_EQ(capture_health_flags(&h), 0u);
    capture_health_failed_for(&h, 1200, DESKRING_CONTRACT_CAPTURE_NO_ACCESS);
    EXPECT_EQ(capture_health_flags(&h), BLOCKED | DESKRING_CONTRACT_CAPTURE_NO_ACCESS);
    capture_health_failed_for(&h, 1400, DESKRING_CONTRACT_CAPTURE_DISCONNECTED);
    EXPECT_EQ(capture_health_flags(&h), BLOCKED | DESKRING_CONTRACT_CAPTURE_DISCONNECTED);
    capture_health_failed(&h, 1600);
    EXPECT_EQ(capture_health_flags(&h), BLOCKED | DESKRING_CONTRACT_CAPTURE_FAILING);
    capture_health_succeeded(&h);
    EXPECT_EQ(capture_health_flags(&h), 0u);
    capture_health_failed_for(&h, 2000, DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION);
    EXPECT_EQ(capture_health_flags(&h), 0u) << "a new run is not blocked before its second";
    capture_health_failed_for(&h, 3000, DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION);
    EXPECT_EQ(capture_health_flags(&h), BLOCKED | DESKRING_CONTRACT_CAPTURE_NO_DUPLICATION);
}

}  // namespace
