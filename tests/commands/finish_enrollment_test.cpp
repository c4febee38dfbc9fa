/*
 * Unit tests of the enrollment steps declared in commands/finish_enrollment.h, without running the
 * binary. mean_embedding and keep_consistent_samples are checked against tables of small two- and
 * three-element vectors. The FinishEnrollment fixture holds a gallery whose only user is bob, with
 * a path in a temporary directory where no file exists at the start. A test can therefore tell
 * whether finish_enrollment saved by whether the file appeared.
 */
#include "commands/finish_enrollment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvo {
namespace {

using Vecs = std::vector<Embedding>;

TEST(MeanEmbedding, IsTheUnitDirectionOfTheSum) {
    const struct {
        const char* name;
        Vecs in;
        Embedding out;
    } cases[] = {
        {"one vector is normalised", {{3.0f, 4.0f}}, {0.6f, 0.8f}},
        {"no division by the count", {{1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}}, {1.0f, 0.0f}},
        {"opposite vectors sum to zero and stay zero", {{1.0f, -2.0f}, {-1.0f, 2.0f}}, {0.0f, 0.0f}},
        {"length of the first; longer ones are cut", {{0.0f, 1.0f}, {0.0f, 1.0f, 5.0f}}, {0.0f, 1.0f}},
        {"shorter ones add what they have", {{0.0f, 3.0f, 0.0f}, {4.0f}}, {0.8f, 0.6f, 0.0f}},
    };
    // Each expected output is the sum divided by its length. For example, (3,4) has length 5 and
    // gives (0.6,0.8), three (1,0) sum to (3,0) and still give (1,0), and (0,3,0)+(4) gives
    // (4,3,0)/5. The output always has the first vector's length.
    for (const auto& c : cases) {
        const Embedding got = mean_embedding(c.in);
        ASSERT_EQ(got.size(), c.out.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << c.name << " [" << i << "]";
    }
    // Only finiteness is checked here, not a particular value.
    const Embedding tiny = mean_embedding(Vecs{{1e-30f, 0.0f}});
    EXPECT_TRUE(std::isfinite(tiny[0])) << "the norm is floored, a tiny sum does not blow up";
}

TEST(ConsistencyFilter, KeepsAgreeingSamplesOnlyWhenTheyAreAStrictMajority) {
    const Embedding x{1.0f, 0.0f}, y{0.0f, 1.0f}, neg_x{-1.0f, 0.0f}, neg_y{0.0f, -1.0f};
    const struct {
        const char* name;
        Vecs in;
        std::size_t kept;  // 0: discarded
    } cases[] = {
        {"3 of 5", {x, x, neg_x, x, neg_x}, 3},
        {"2 of 5", {x, x, y, neg_y, neg_x}, 0},
        {"3 of 4", {x, x, x, y}, 3},
        {"2 of 4 is no majority", {x, x, y, neg_y}, 0},
        {"2 of 3", {x, x, y}, 2},
        {"2 of 2", {x, x}, 2},
        {"a NaN sample is dropped", {x, x, {std::nanf(""), 0.0f}}, 0},
        {"one sample is never filtered", {neg_x}, 1},
        {"no sample", {}, 0},
    };
    // A group of agreeing samples is kept only when it is more than half of all samples. The NaN
    // case keeps nothing, although its two x samples would be 2 of 3 like the case before it.
    for (const auto& c : cases) {
        const Vecs got = keep_consistent_samples(c.in);
        EXPECT_EQ(got.size(), c.kept) << c.name;
    }
    // The kept samples are the samples themselves, in their order.
    const Embedding x2{0.96f, 0.28f};
    // x2 has a dot product of 0.96 with x, so it agrees with the two x samples, making 3 of 4.
    // neg_x is removed and the others keep their order.
    EXPECT_EQ(keep_consistent_samples({x2, neg_x, x, x}), (Vecs{x2, x, x}));
}

class FinishEnrollment : public ::testing::Test {
protected:
    void SetUp() override {
        gallery.path = dir / "gallery.json";
        gallery.users.push_back({"bob", {bob_face}, 7});
    }
    test::TempDir dir;
    Gallery gallery;
    const Embedding bob_face{0.6f, 0.8f};
    const Embedding other_face{0.8f, -0.6f};
};

TEST_F(FinishEnrollment, RefusalsLeaveTheGalleryAndItsFileAlone) {
    // This is the gallery's own best score for bob's face. The last case uses it as the threshold,
    // so the score meets the threshold exactly.
    const float bob_score = gallery.best_match(mean_embedding(Vecs{bob_face}))->score;
    const Embedding away_from_bob{-0.6f, -0.8f};
    const struct {
        const char* name;
        Vecs samples;
        float threshold;
        int status;
    } cases[] = {
        {"no samples", {}, 0.4f, ENROLL_NO_SAMPLES_STATUS},
        {"samples that disagree", {bob_face, away_from_bob}, 0.4f, ENROLL_NO_SAMPLES_STATUS},
        {"another user's face", {bob_face}, 0.4f, ENROLL_DUPLICATE_STATUS},
        {"a score exactly at the threshold", {bob_face}, bob_score, ENROLL_DUPLICATE_STATUS},
    };
    for (const auto& c : cases) {
        // ann is a new user and force is off. After every refusal only bob is in the gallery and
        // no file was written. The last case shows that a score equal to the threshold counts as a
        // duplicate.
        EXPECT_EQ(finish_enrollment(gallery, "ann", c.samples, false, c.threshold), c.status) << c.name;
        ASSERT_EQ(gallery.users.size(), 1u) << c.name;
        EXPECT_EQ(gallery.users[0].user_id, "bob") << c.name;
        EXPECT_FALSE(std::filesystem::exists(gallery.path)) << c.name;
    }
}

TEST_F(FinishEnrollment, StoresTheKeptSamplesAndSaves) {
    // Below the threshold, re-enrolling the same user, and --force all pass the duplicate check.
    EXPECT_EQ(finish_enrollment(gallery, "ann", {other_face, other_face}, false, 0.4f), 0);
    ASSERT_EQ(gallery.users.size(), 2u);
    EXPECT_EQ(gallery.users[1].templates, (Vecs{other_face, other_face}));

    // Enrolling bob again passes the check against his own entry. The count stays at 2 and bob is
    // now the last entry.
    EXPECT_EQ(finish_enrollment(gallery, "bob", {bob_face}, false, 0.4f), 0);
    EXPECT_EQ(gallery.users.back().user_id, "bob");
    EXPECT_EQ(gallery.users.size(), 2u) << "re-enrolment replaces the old entry";

    // cid carries bob's face and passes only because force is true.
    EXPECT_EQ(finish_enrollment(gallery, "cid", {bob_face}, true, 0.4f), 0);
    EXPECT_EQ(gallery.users.size(), 3u);
    // Reloading the file shows the saves reached disk with all three users.
    EXPECT_EQ(Gallery::load(gallery.path).users.size(), 3u);
}

}  // namespace
}  // namespace korvo
