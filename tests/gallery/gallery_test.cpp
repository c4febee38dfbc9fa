/*
 * Tests the gallery's enroll, remove and best_match operations and the unix_seconds conversion,
 * mostly as tables of cases checked one by one. The tests fill and read g.users directly, so they
 * depend on the records being a plain vector kept in insertion order. best_match is pinned down
 * twice: by hand-made cases for ties, signed zeros, NaN and infinite scores and length mismatches,
 * and by reference_best, a plain in-order loop, on random galleries. Scores are compared bit for
 * bit, so -0.0 and +0.0 count as different.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "gallery/gallery.h"

namespace korvo {
namespace {

using Templates = std::vector<std::vector<float>>;

// Lists each record's user_id in stored order, so one comparison checks both which users remain
// and in what order.
std::vector<std::string> ids(const Gallery& g) {
    std::vector<std::string> out;
    for (const Enrollment& rec : g.users) out.push_back(rec.user_id);
    return out;
}

// Wall-clock whole seconds since the epoch, taken before and after enroll to bracket the timestamp
// it stamps from the system clock.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(GalleryOperations, EnrollReplacesEveryRecordOfTheUserAtTheEnd) {
    Gallery g;
    // "ann" has two records here, so enroll must drop both and append a single new one at the end,
    // while bob and cid keep their timestamps 5 and 7.
    g.users = {{"bob", {{1.0f}}, 5}, {"ann", {{2.0f}}, 6}, {"cid", {{3.0f}}, 7}, {"ann", {{4.0f}}, 8}};
    const std::uint64_t before = now_seconds();
    // The second template is empty, which checks that enroll stores the templates exactly as
    // given, empty ones included.
    g.enroll("ann", {{0.5f, 0.5f}, {}});
    const std::uint64_t after = now_seconds();
    EXPECT_EQ(ids(g), (std::vector<std::string>{"bob", "cid", "ann"}));
    EXPECT_EQ(g.users[0].enrolled_at, 5u);
    EXPECT_EQ(g.users[1].enrolled_at, 7u);
    EXPECT_EQ(g.users[2].templates, (Templates{{0.5f, 0.5f}, {}}));
    EXPECT_GE(g.users[2].enrolled_at, before);
    EXPECT_LE(g.users[2].enrolled_at, after);
}

TEST(GalleryOperations, EnrolledAtIsWholeSecondsAndZeroBefore1970) {
    using namespace std::chrono;
    // Seconds are truncated and earlier times clamp to zero: 1999 ms gives 1, and any time before
    // the epoch, even 500 ms before, gives 0.
    const std::pair<system_clock::duration, std::uint64_t> cases[] = {
        {-duration_cast<system_clock::duration>(hours(24 * 365)), 0},
        {-duration_cast<system_clock::duration>(milliseconds(500)), 0},
        {system_clock::duration::zero(), 0},
        {duration_cast<system_clock::duration>(milliseconds(1999)), 1},
        {duration_cast<system_clock::duration>(seconds(1700000000)), 1700000000},
    };
    for (const auto& [since_epoch, seconds] : cases) {
        EXPECT_EQ(unix_seconds(system_clock::time_point(since_epoch)), seconds);
    }
}

TEST(GalleryOperations, Remove) {
    Gallery g;
    // Because "ann" appears twice, one successful remove must erase every record of that user.
    // "An" matches nothing, so names must match exactly.
    g.users = {{"ann", {}, 1}, {"bob", {}, 2}, {"ann", {}, 3}, {"cid", {}, 4}};
    EXPECT_FALSE(g.remove("dan"));
    EXPECT_FALSE(g.remove("An"));
    EXPECT_EQ(g.users.size(), 4u);
    EXPECT_TRUE(g.remove("ann"));
    EXPECT_EQ(ids(g), (std::vector<std::string>{"bob", "cid"}));
    EXPECT_EQ(g.users[1].enrolled_at, 4u);
}

TEST(GalleryOperations, BestMatchRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each case holds a gallery, a probe, and the expected winner with its score, or nullopt when
    // no user qualifies.
    const struct {
        const char* name;
        std::vector<Enrollment> users;
        std::vector<float> probe;
        std::optional<std::pair<std::string, float>> best;
    } cases[] = {
        {"empty gallery", {}, {1.0f}, std::nullopt},
        {"highest score wins",
         {{"a", {{0.5f, 0.0f}, {0.9f, 0.1f}}, 0}, {"b", {{0.7f, 0.0f}}, 0}},
         {1.0f, 0.0f},
         {{"a", 0.9f}}},
        {"tie goes to the later user", {{"a", {{0.5f}}, 0}, {"b", {{0.5f}}, 0}, {"c", {{0.1f}}, 0}}, {1.0f}, {{"b", 0.5f}}},
        {"no templates never qualifies", {{"a", {}, 0}}, {1.0f}, std::nullopt},
        {"an empty template scores -0.0", {{"a", {{-1.0f}}, 0}, {"b", {{}}, 0}, {"c", {}, 0}}, {1.0f}, {{"b", -0.0f}}},
        {"+0.0 beats -0.0 coming first", {{"a", {{0.0f}}, 0}, {"b", {{}}, 0}}, {1.0f}, {{"a", 0.0f}}},
        {"+0.0 beats -0.0 coming last", {{"a", {{}}, 0}, {"b", {{0.0f}}, 0}}, {1.0f}, {{"b", 0.0f}}},
        // Within a user only a greater dot product replaces the score, so a later +0.0 does not
        // replace an earlier -0.0.
        {"a user keeps its first zero", {{"a", {{0.0f}}, 0}, {"b", {{}, {0.0f}}, 0}}, {1.0f}, {{"a", 0.0f}}},
        {"a NaN template is passed over", {{"a", {{nan}, {0.25f}, {nan}}, 0}}, {1.0f}, {{"a", 0.25f}}},
        {"only NaN does not qualify", {{"a", {{nan}}, 0}, {"b", {{-0.5f}}, 0}}, {1.0f}, {{"b", -0.5f}}},
        {"an infinite score does not qualify", {{"a", {{inf}, {0.9f}}, 0}, {"b", {{-0.5f}}, 0}}, {1.0f}, {{"b", -0.5f}}},
        {"a short template counts its own length", {{"a", {{1.0f}}, 0}, {"b", {{0.5f, 0.5f, 0.5f}}, 0}}, {1.0f, 2.0f}, {{"b", 1.5f}}},
        {"a short probe counts its own length", {{"a", {{1.0f, 100.0f}}, 0}, {"b", {{2.0f, -100.0f}}, 0}}, {1.0f}, {{"b", 2.0f}}},
    };
    for (const auto& c : cases) {
        Gallery g;
        g.users = c.users;
        const auto best = g.best_match(c.probe);
        ASSERT_EQ(best.has_value(), c.best.has_value()) << c.name;
        if (!best) continue;
        EXPECT_EQ(best->user_id, c.best->first) << c.name;
        // Comparing the raw bits is what separates -0.0 from +0.0, which == would treat as equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(best->score), std::bit_cast<std::uint32_t>(c.best->second)) << c.name;
    }
}

// The straightforward reading of the rules, to hold the vectorised search against.
std::optional<std::pair<std::size_t, float>> reference_best(const std::vector<Enrollment>& users,
                                                            const std::vector<float>& probe) {
    std::optional<std::pair<std::size_t, float>> best;
    for (std::size_t u = 0; u < users.size(); ++u) {
        // Starting at -infinity means a user with no templates, or with only NaN templates, keeps
        // -infinity and is rejected by the finiteness check below.
        float score = -std::numeric_limits<float>::infinity();
        for (const std::vector<float>& t : users[u].templates) {
            // Starting from -0.0 lets an empty template, or a probe with no overlap, score -0.0,
            // while -0.0 + 0.0 still gives +0.0.
            float dot = -0.0f;
            // Only the shorter length counts. For example, template {0.5, 0.5, 0.5} against probe
            // {1, 2} gives 0.5 + 1.0 = 1.5.
            for (std::size_t i = 0; i < std::min(t.size(), probe.size()); ++i) {
                const float product = t[i] * probe[i];
                dot = dot + product;
            }
            // With strict >, a NaN dot never replaces the score, and an equal later template (a
            // +0.0 after a -0.0) does not either.
            if (dot > score) score = dot;
        }
        // An infinite best template disqualifies the whole user, even when that user has other,
        // finite templates.
        if (!std::isfinite(score)) continue;
        // A later user wins on a greater score, or on an equal score unless it is -0.0 against a
        // held +0.0. So +0.0 beats -0.0 in either order, and other ties go to the later user.
        if (!best || score > best->second || (score == best->second && !(std::signbit(score) && !std::signbit(best->second)))) {
            best = {u, score};
        }
    }
    return best;
}

TEST(GalleryOperations, BestMatchEqualsTheInOrderLoopOnRandomGalleries) {
    // The fixed seed makes every round repeatable.
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 99);
    for (int round = 0; round < 40; ++round) {
        // Every fourth round uses 512 dimensions, and the others use 0 to 39.
        const std::size_t dim = round % 4 == 0 ? 512 : static_cast<std::size_t>(pick(rng) % 40);
        std::vector<float> probe(dim);
        for (float& v : probe) v = normal(rng);
        Gallery g;
        const int users = 1 + pick(rng) % 30;
        for (int u = 0; u < users; ++u) {
            // Each user gets 0 to 6 templates, so some users have none at all.
            Templates templates(static_cast<std::size_t>(pick(rng) % 7));
            for (std::vector<float>& t : templates) {
                // Mostly full length, some shorter or longer; now and then a value that makes the
                // sum NaN, infinite, or subnormal.
                const int kind = pick(rng);
                // About 70 percent of templates match the probe's length, and the rest take a
                // length from 0 to dim + 4.
                const std::size_t len = kind < 70 ? dim : static_cast<std::size_t>(pick(rng) % (dim + 5));
                t.resize(len);
                // When kind % 10 == 1, the values are scaled by 1e-38, so products fall into the
                // subnormal range.
                for (float& v : t) v = normal(rng) * (kind % 10 == 1 ? 1e-38f : 1.0f);
                // Kind 3 plants a NaN, and kind 4 plants 3e38, so a sum can overflow to infinity.
                if (!t.empty() && kind == 3) t[static_cast<std::size_t>(pick(rng)) % t.size()] = std::numeric_limits<float>::quiet_NaN();
                if (!t.empty() && kind == 4) t[static_cast<std::size_t>(pick(rng)) % t.size()] = 3e38f;
            }
            g.users.push_back({"u" + std::to_string(u), std::move(templates), 0});
        }
        const auto expected = reference_best(g.users, probe);
        const auto best = g.best_match(probe);
        ASSERT_EQ(best.has_value(), expected.has_value()) << round;
        if (!best) continue;
        // The reference returns an index, so the winner is compared through that record's user_id.
        EXPECT_EQ(best->user_id, g.users[expected->first].user_id) << round;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(best->score), std::bit_cast<std::uint32_t>(expected->second)) << round;
    }
}

}  // namespace
}  // namespace korvo
