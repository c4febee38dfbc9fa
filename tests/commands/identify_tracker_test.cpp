#include "commands/identify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvo {
namespace {

using Clock = IdentifyTracker::Clock;
using std::chrono::milliseconds;

// One analysed frame: its time since the start and its best match (none: no face or no match).
struct Seen {
    int at_ms;
    std::optional<BestMatch> match;
};

Seen a(int at_ms, float score = 0.9f) { return {at_ms, BestMatch{"ann", score}}; }
Seen b(int at_ms) { return {at_ms, BestMatch{"bob", 0.9f}}; }
Seen none(int at_ms) { return {at_ms, std::nullopt}; }

// Feeds the frames through a tracker the way the loop does and lists "user@ms" of each report.
std::vector<std::string> reports(const std::vector<Seen>& frames, std::uint32_t confirm, std::uint64_t cooldown_secs) {
    IdentifyTracker tracker;
    const Clock::time_point origin{std::chrono::hours(1)};
    std::vector<std::string> out;
    for (const Seen& f : frames) {
        const auto now = origin + milliseconds(f.at_ms);
        if (tracker.observe(f.match, 0.4f, confirm, cooldown_secs, now)) {
            out.push_back(*tracker.candidate + "@" + std::to_string(f.at_ms));
            tracker.mark_reported(now);
        }
    }
    return out;
}

using Reports = std::vector<std::string>;

TEST(IdentifyTracker, ReportsOncePerStreakWhenItReachesConfirm) {
    std::vector<Seen> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(a(i * 100));
    EXPECT_EQ(reports(ten, 3, 5), Reports{"ann@200"});
    EXPECT_EQ(reports(ten, 1, 5), Reports{"ann@0"});
    EXPECT_EQ(reports(ten, 0, 5), Reports{}) << "a streak starts at 1, so confirm 0 never reports";
    EXPECT_EQ(reports(ten, 11, 5), Reports{});
}

TEST(IdentifyTracker, AnUnconfidentFrameRestartsTheStreak) {
    const struct {
        const char* name;
        Seen breaker;
    } cases[] = {
        {"no match", none(200)},
        {"score below threshold", a(200, 0.39f)},
        {"NaN score", a(200, std::nanf(""))},
        {"another user", b(200)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reports({a(0), a(100), c.breaker, a(300), a(400)}, 3, 0), Reports{}) << c.name;
        EXPECT_EQ(reports({a(0), a(100), c.breaker, a(300), a(400), a(500)}, 3, 0), Reports{"ann@500"}) << c.name;
    }
    EXPECT_EQ(reports({a(0, 0.4f), a(100, 0.4f)}, 2, 0), Reports{"ann@100"}) << "a score equal to the threshold counts";
}

TEST(IdentifyTracker, CooldownHoldsBackOnlyTheLastReportedUser) {
    // The second streak of ann completes 3 s after the first report: held back with a 5 s cooldown,
    // and not made up later in the same streak.
    EXPECT_EQ(reports({a(0), a(1000), none(2000), a(3000), a(4000), a(9000), a(10000)}, 2, 5), Reports{"ann@1000"});
    // Exactly the cooldown lets it through; just under does not.
    EXPECT_EQ(reports({a(0), none(500), a(5000)}, 1, 5), (Reports{"ann@0", "ann@5000"}));
    EXPECT_EQ(reports({a(0), none(500), a(4999)}, 1, 5), Reports{"ann@0"});
    // Cooldown 0: every new streak is reported, each streak still once.
    EXPECT_EQ(reports({a(0), a(1), none(2), a(3), a(4)}, 1, 0), (Reports{"ann@0", "ann@3"}));
    // Another user is reported at once and becomes the one the cooldown applies to.
    EXPECT_EQ(reports({a(0), b(100), a(200), b(300)}, 1, 5), (Reports{"ann@0", "bob@100", "ann@200", "bob@300"}));
}

TEST(IdentifyTracker, HugeCooldownDoesNotOverflow) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(reports({a(0), none(1), a(100000000)}, 1, max), Reports{"ann@0"});
}

}  // namespace
}  // namespace korvo
