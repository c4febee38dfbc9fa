// Gallery::load, Gallery::save and Gallery::update: the gallery file on disk.
#include "gallery/gallery_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/logging.h"
#include "core/text.h"
#include "gallery/gallery.h"
#include "gallery/gallery_reader.h"
#include "gallery/gallery_writer.h"

namespace korvo {

namespace fs = std::filesystem;

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Close errors are not reported: by then the data is synced or the operation has failed.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

FileDescriptor open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

void sync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) throw FaceError::io_errno(errno);
    }
}

GalleryFileStamp stamp_of(const struct stat& st) {
    constexpr std::int64_t ns_per_s = 1'000'000'000;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
            st.st_mtim.tv_sec * ns_per_s + st.st_mtim.tv_nsec, st.st_ctim.tv_sec * ns_per_s + st.st_ctim.tv_nsec};
}

// The stamp of the file at `path` now; none when there is none.
std::optional<GalleryFileStamp> current_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FaceError::io_errno(errno);
    }
    return stamp_of(st);
}

// A file larger than the machine's memory cannot be read into it; it is refused before anything
// is allocated, with the text an allocation failure would give.
bool fits_in_memory(off_t size) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return true;
    const auto memory = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
    return static_cast<unsigned long long>(size) < memory;
}

struct FileText {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::string_view view() const { return {bytes.get(), size}; }
};

struct LoadedFile {
    FileText text;
    GalleryFileStamp stamp;
};

// The whole file, or nothing when it (or a directory on its way) does not exist.
std::optional<LoadedFile> read_if_present(const fs::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    const FileDescriptor fd = open_retrying(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FaceError::io_errno(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw FaceError::io_errno(errno);
    if (S_ISDIR(st.st_mode)) throw FaceError::io_errno(EISDIR);
    // A FIFO may never deliver its end, a device such as /dev/zero has none.
    if (!S_ISREG(st.st_mode)) throw FaceError::io("not a regular file");
    if (!fits_in_memory(st.st_size)) throw FaceError::io_errno(ENOMEM);
    std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
    FileText text{std::make_unique_for_overwrite<char[]>(capacity), 0};
    for (;;) {
        if (text.size == capacity) {
            // The file grew while being read (or reported no size): make room and go on.
            const std::size_t larger = capacity * 2;
            auto bigger = std::make_unique_for_overwrite<char[]>(larger);
            std::memcpy(bigger.get(), text.bytes.get(), text.size);
            text.bytes = std::move(bigger);
            capacity = larger;
        }
        const ssize_t n = ::read(fd.get(), text.bytes.get() + text.size, capacity - text.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FaceError::io_errno(errno);
        }
        if (n == 0) return LoadedFile{std::move(text), stamp_of(st)};
        text.size += static_cast<std::size_t>(n);
    }
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FaceError::io_errno(errno);
        }
        if (n == 0) throw FaceError::io("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What a symbolic link holds.
std::string read_link(const fs::path& link) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) throw FaceError::io_errno(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // possibly cut short: read again with more room
    }
}

// The file a save replaces: `path` with the symbolic links at its end followed (a relative target
// is read from the link's folder), so that the links stay links and every path to one file shares
// its lock and temporary file. A chain that ends at nothing names the file the save creates.
// Anything else that stops the look (a missing folder, no permission) is left to the save's own
// steps, which report it. Throws FaceError::Io for a chain longer than the system itself follows.
fs::path save_target(const fs::path& path) {
    constexpr int max_links = 40;  // Linux's own limit before ELOOP
    fs::path target = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
        if (links == max_links) throw FaceError::io_errno(ELOOP);
        target = target.parent_path() / read_link(target);  // an absolute target replaces the whole
    }
}

// The exclusive lock of a gallery, held while the object lives. An flock lock belongs to the open
// file, so it ends with the process however the process ends.
class GalleryLock {
public:
    // Not following a symbolic link at the lock path; non-blocking, so that a FIFO there does not
    // hang the open. Readable by all: flock needs only a read-only descriptor, and a lock file made
    // by one account (root, say) must not lock out the others who may save the gallery.
    explicit GalleryLock(const fs::path& gallery)
        : fd_(open_retrying(gallery_lock_path(gallery), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            0644)) {
        if (fd_.get() < 0) throw FaceError::io_errno(errno);
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throw FaceError::io_errno(errno);
        }
    }

private:
    FileDescriptor fd_;
};

// The temporary file of a save, removed when the object goes unless the rename has taken it: a
// failed save leaves no copy of the templates behind.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void renamed() { path_.clear(); }

private:
    fs::path path_;
};

// The sync of the folder that holds the gallery file. The folder is opened when the object is
// made, before the rename, so that no failure of it can come after the gallery has been replaced.
// A folder that may be written and searched but not read cannot be opened, yet the rename needs no
// read permission there: the save goes on, and the sync is reported as not done.
class DirectorySync {
public:
    explicit DirectorySync(const fs::path& file)
        : path_(file.parent_path().empty() ? fs::path(".") : file.parent_path()),
          fd_(open_retrying(path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          open_error_(fd_.get() < 0 ? errno : 0) {}

    // The rename is durable only once the directory entry is: without this a power failure right
    // after a save that reported success can bring the old gallery back. By now the gallery has
    // been replaced, so a failure is reported but does not fail the save.
    void sync() const {
        const int err = open_error_ != 0 ? open_error_ : sync_error();
        // EINVAL: the file system cannot sync directories at all, so there is nothing to wait for.
        if (err != 0 && err != EINVAL) {
            log_warn("gallery directory not synced",
                     {{"path", utf8_lossy(path_.native())}, {"error", os_error_text(err)}});
        }
    }

private:
    int sync_error() const {
        while (::fsync(fd_.get()) != 0) {
            if (errno != EINTR) return errno;
        }
        return 0;
    }

    fs::path path_;
    FileDescriptor fd_;
    int open_error_;
};

// The save proper, under the lock: returns the stamp of the new gallery file, none if it cannot
// be read back.
std::optional<GalleryFileStamp> write_gallery_file(const std::vector<Enrollment>& users, const fs::path& path) {
    const std::string text = write_gallery_json(users);
    const fs::path temporary = gallery_temporary_path(path);
    // Whatever stands at the temporary path (a failed save's leftover, a symbolic link, a FIFO) is
    // removed and the file made anew, so a link is never followed and the bits are always 0600.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw FaceError::io_errno(errno);
    FileDescriptor fd = open_retrying(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd.get() < 0) throw FaceError::io_errno(errno);
    TemporaryFile made(temporary);
    write_all(fd.get(), text);
    sync_retrying(fd.get());
    const DirectorySync dir(path);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw FaceError::io_errno(errno);
    made.renamed();
    std::optional<GalleryFileStamp> stamp;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) stamp = stamp_of(st);  // after the rename, which sets the change time
    fd.reset();
    dir.sync();
    return stamp;
}

}  // namespace

fs::path gallery_temporary_path(const fs::path& path) {
    const std::string& s = path.native();
    std::size_t end = s.size();
    for (;;) {
        while (end > 0 && s[end - 1] == '/') --end;
        const std::size_t slash = end == 0 ? std::string::npos : s.rfind('/', end - 1);
        const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
        const std::string_view name(s.data() + begin, end - begin);
        if (name == "." && begin > 0) {
            end = begin;
            continue;
        }
        if (name.empty() || name == "." || name == "..") return path;
        const std::size_t dot = name.rfind('.');
        const std::size_t stem_end = dot == std::string_view::npos || dot == 0 ? end : begin + dot;
        return fs::path(s.substr(0, stem_end) + ".json.tmp");
    }
}

fs::path gallery_lock_path(const fs::path& path) {
    std::string lock = gallery_temporary_path(path).native();
    if (!lock.ends_with(".json.tmp")) return path;
    lock.replace(lock.size() - 3, 3, "lock");
    return lock;
}

Gallery Gallery::load(const fs::path& path) {
    Gallery gallery;
    gallery.path = path;
    if (const std::optional<LoadedFile> loaded = read_if_present(path)) {
        gallery.users = read_gallery_json(loaded->text.view());
        gallery.file = loaded->stamp;
    }
    return gallery;
}

void Gallery::save() const {
    const fs::path target = save_target(path);
    const GalleryLock lock(target);
    write_gallery_file(users, target);
}

bool Gallery::update(const std::function<bool(Gallery&)>& change) {
    const fs::path target = save_target(path);
    const GalleryLock lock(target);
    // Another run may have saved since these records were read; its change must stay.
    if (current_stamp(path) != file) *this = load(path);
    if (!change(*this)) return false;
    file = write_gallery_file(users, target);
    return true;
}

}  // namespace korvo
