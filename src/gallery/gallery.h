#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

struct Enrollment {
    std::string user_id;
    std::vector<std::vector<float>> templates;
    std::uint64_t enrolled_at = 0;
};

struct BestMatch {
    std::string user_id;
    float score = 0.0f;
};

// The enrolled users, kept in one JSON file. The path is kept as given and is not part of the file.
struct Gallery {
    std::vector<Enrollment> users;
    std::filesystem::path path;

    // A missing file gives an empty gallery. Throws FaceError::Io or FaceError::Json.
    static Gallery load(const std::filesystem::path& path);
    // Writes every record through a synced temporary file renamed over `path`, then syncs the
    // directory so that the rename itself survives a power failure. Throws FaceError::Io.
    void save() const;

    // Replaces every record of user_id by one new record at the end.
    void enroll(std::string user_id, std::vector<std::vector<float>> templates);
    // Deletes every record of user_id; true when something was deleted.
    bool remove(std::string_view user_id);
    // The user whose closest template has the largest dot product with the probe.
    std::optional<BestMatch> best_match(std::span<const float> probe) const;
};

// The enrolled_at of a record made at `now`: whole seconds since the Unix epoch, fractions
// dropped; 0 for a clock that stands before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace korvo
