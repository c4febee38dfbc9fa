#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// What tells, without reading it, whether the gallery file is still the one the records came from.
// A save renames a new file into place: another run's save changes the inode number, or where a
// freed number comes back, the change time (set by the rename) and mostly the size.
struct GalleryFileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const GalleryFileStamp&) const = default;
};

// The enrolled users, kept in one JSON file. The path is kept as given and is not part of the file.
struct Gallery {
    std::vector<Enrollment> users;
    std::filesystem::path path;
    // The file the records were read from or last written to; none when there was no file.
    std::optional<GalleryFileStamp> file{};

    // A missing file gives an empty gallery. A path that names anything but a regular file, or a
    // file too large to be read into memory, is refused. Throws FaceError::Io or FaceError::Json.
    static Gallery load(const std::filesystem::path& path);

    // Writes every record, under the gallery's lock (see update), through a new temporary file of
    // mode 0600 that is synced and renamed over the file `path` finally names: symbolic links at
    // its end are followed (a relative target from the link's folder) and stay links, and the
    // temporary and lock files go beside that file. The directory is synced after the rename, so
    // that the rename itself survives a power failure. A termination signal that arrives once the
    // temporary file is being made waits until it has been renamed or removed (TerminationHold).
    // Throws FaceError::Io (also for a loop of links; naming the lock file when that cannot be
    // opened), and then `path` is untouched and no temporary file is left; a directory that cannot
    // be opened or synced does not fail the save and is only logged (WARN).
    void save() const;

    // The one way a run changes the gallery file, safe against other runs doing the same: takes an
    // exclusive lock beside the file (held until the save is done, waiting while another run holds
    // it), reads the file again when it is no longer the one these records came from, lets `change`
    // apply this run's change to the records, and saves when it returns true. Returns what `change`
    // returned. Galleries whose paths lead to one file, or share a temporary file, share the lock.
    // The path is followed again once the lock is held: when it leads elsewhere by then (a link
    // switched meanwhile), that file's lock is taken instead, so the file read, changed and saved
    // is always the one whose lock is held. Throws what load and save throw.
    bool update(const std::function<bool(Gallery&)>& change);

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
