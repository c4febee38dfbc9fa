// The order of float operations in best_match is fixed (see dot_products.cpp); keep it.
#include "gallery/gallery.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/total_order.h"
#include "gallery/dot_products.h"

namespace korvo {

namespace {

// Takes the dot products in gallery order and keeps each user's score and the best user.
class Scorer {
public:
    void add(std::size_t user, float dot) {
        if (user != current_) {
            finish_user();
            current_ = user;
            score_ = -std::numeric_limits<float>::infinity();
        }
        if (dot > score_) score_ = dot;  // false for a NaN, and for +0.0 after -0.0
    }

    // The best user's index and score; none when no user qualified.
    std::optional<std::pair<std::size_t, float>> best() {
        finish_user();
        current_ = none;
        if (best_ == none) return std::nullopt;
        return std::pair{best_, best_score_};
    }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    void finish_user() {
        if (current_ == none || !std::isfinite(score_)) return;
        // Ties go to the later user.
        if (best_ == none || total_order_key(score_) >= total_order_key(best_score_)) {
            best_ = current_;
            best_score_ = score_;
        }
    }

    std::size_t current_ = none;
    float score_ = 0.0f;
    std::size_t best_ = none;
    float best_score_ = 0.0f;
};

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void Gallery::enroll(std::string user_id, std::vector<std::vector<float>> templates) {
    std::erase_if(users, [&](const Enrollment& rec) { return rec.user_id == user_id; });
    users.push_back(Enrollment{std::move(user_id), std::move(templates), unix_seconds(std::chrono::system_clock::now())});
}

bool Gallery::remove(std::string_view user_id) {
    return std::erase_if(users, [&](const Enrollment& rec) { return rec.user_id == user_id; }) > 0;
}

std::optional<BestMatch> Gallery::best_match(std::span<const float> probe) const {
    // Templates go to the SIMD kernel in small groups of equal compared length, in gallery order,
    // each group's results straight into the scores: one pass, nothing allocated.
    constexpr std::size_t group_size = 16;
    const float* rows[group_size];
    std::size_t owners[group_size];
    float dots[group_size];
    std::size_t count = 0, length = 0;
    Scorer scorer;
    const auto flush = [&] {
        dot_products(std::span<const float* const>(rows, count), probe.data(), length, dots);
        for (std::size_t k = 0; k < count; ++k) scorer.add(owners[k], dots[k]);
        count = 0;
    };
    for (std::size_t u = 0; u < users.size(); ++u) {
        for (const std::vector<float>& t : users[u].templates) {
            const std::size_t n = std::min(t.size(), probe.size());
            if (count == group_size || (count > 0 && n != length)) flush();
            length = n;
            rows[count] = t.data();
            owners[count] = u;
            ++count;
        }
    }
    if (count > 0) flush();
    const auto best = scorer.best();
    if (!best) return std::nullopt;
    return BestMatch{users[best->first].user_id, best->second};
}

}  // namespace korvo
