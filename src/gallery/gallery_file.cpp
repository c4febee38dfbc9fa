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
#include "core/termination.h"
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
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    // Close errors are not reported: by then the data is synced or the operation has failed.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// `name` is opened in the folder `folder` (AT_FDCWD: the working directory).
FileDescriptor open_retrying(int folder, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(folder, name, flags, mode);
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

// The whole file `name` of the folder, or nothing when it (or a directory on its way) does not
// exist.
std::optional<LoadedFile> read_if_present(int folder, const char* name) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused below.
    const FileDescriptor fd = open_retrying(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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

// What a gallery holds of its file: the records and the file's stamp; none of either when there is
// no file.
struct Records {
    std::vector<Enrollment> users;
    std::optional<GalleryFileStamp> file;
};

Records read_records(int folder, const char* name) {
    Records records;
    if (const std::optional<LoadedFile> loaded = read_if_present(folder, name)) {
        records.users = read_gallery_json(loaded->text.view());
        records.file = loaded->stamp;
    }
    return records;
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

// `path` with the symbolic links at its end followed (a relative target is read from the link's
// folder), so that the links stay links and every path to one file shares its lock and temporary
// file. A chain that ends at nothing names the file the save creates. Anything else that stops the
// look (a missing folder, no permission) is left to the save's own steps, which report it. Throws
// FaceError::Io for a chain longer than the system itself follows.
fs::path follow_final_links(const fs::path& path) {
    constexpr int max_links = 40;  // Linux's own limit before ELOOP
    fs::path target = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
        if (links == max_links) throw FaceError::io_errno(ELOOP);
        target = target.parent_path() / read_link(target);  // an absolute target replaces the whole
    }
}

// The last component of a path that names a file: where it begins and where its extension
// begins (its end when it has none). Trailing separators and "." components do not count as the
// name; none for a path without one ("", "/", ".", "..", "dir/..").
struct FileName {
    std::size_t begin = 0;
    std::size_t stem_end = 0;
};

std::optional<FileName> file_name_of(const std::string& s) {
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
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        const std::size_t dot = name.rfind('.');
        return FileName{begin, dot == std::string_view::npos || dot == 0 ? end : begin + dot};
    }
}

// The temporary and lock files beside a gallery file: its stem with these extensions.
constexpr std::string_view temporary_extension = ".json.tmp";
constexpr std::string_view lock_extension = ".json.lock";

// The name of the file beside `name` (of the path s) with its stem and `extension`: the whole path
// from `from` on (0: the path, name.begin: the name alone).
std::string beside(const std::string& s, const FileName& name, std::string_view extension, std::size_t from = 0) {
    return s.substr(from, name.stem_end - from).append(extension);
}

// Where a save goes: the file that the gallery path finally names, its folder held open from the
// moment it is found. Every step of the save (lock, read, temporary file, rename, sync) works
// through that descriptor, so a link on the way that is switched meanwhile cannot send one step to
// another folder than the rest.
class SaveTarget {
public:
    // Throws FaceError::Io, naming the lock file, when the folder cannot be reached.
    explicit SaveTarget(const fs::path& gallery_path) : file_(follow_final_links(gallery_path)) {
        const std::string& s = file_.native();
        std::string folder = ".";
        if (const std::optional<FileName> name = file_name_of(s)) {
            if (name->begin > 0) folder = s.substr(0, name->begin);
            name_ = s.substr(name->begin);
            temporary_name_ = beside(s, *name, temporary_extension, name->begin);
            lock_name_ = beside(s, *name, lock_extension, name->begin);
        } else {
            // Nothing a save could write: the lock cannot be made there either, and says why.
            name_ = temporary_name_ = lock_name_ = s;
        }
        folder_ = open_retrying(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_.get() < 0) throw lock_error(errno);
    }

    // Whether both name one file: the same name in the same folder.
    bool same_file_as(const SaveTarget& other) const {
        struct stat mine {}, theirs {};
        if (::fstat(folder_.get(), &mine) != 0) throw FaceError::io_errno(errno);
        if (::fstat(other.folder_.get(), &theirs) != 0) throw FaceError::io_errno(errno);
        return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino && name_ == other.name_;
    }

    FaceError lock_error(int err) const {
        return FaceError::io("lock file " + utf8_lossy(gallery_lock_path(file_).native()) + ": " + os_error_text(err));
    }

    const fs::path& file() const { return file_; }
    int folder() const { return folder_.get(); }
    const char* name() const { return name_.c_str(); }
    const char* temporary_name() const { return temporary_name_.c_str(); }
    const char* lock_name() const { return lock_name_.c_str(); }

private:
    fs::path file_;
    std::string name_, temporary_name_, lock_name_;
    FileDescriptor folder_{-1};
};

// The stamp of the target's file now; none when there is none.
std::optional<GalleryFileStamp> current_stamp(const SaveTarget& target) {
    struct stat st {};
    if (::fstatat(target.folder(), target.name(), &st, 0) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FaceError::io_errno(errno);
    }
    return stamp_of(st);
}

// The exclusive lock of a gallery, held while the object lives. An flock lock belongs to the open
// file, so it ends with the process however the process ends.
class GalleryLock {
public:
    // Not following a symbolic link at the lock path; non-blocking, so that a FIFO there does not
    // hang the open.
    explicit GalleryLock(const SaveTarget& target)
        : fd_(open_retrying(target.folder(), target.lock_name(),
                            O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)) {
        if (fd_.get() < 0) throw target.lock_error(errno);
        readable_by_all();
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throw FaceError::io_errno(errno);
        }
    }

private:
    // flock needs only a read-only descriptor, and a lock file made by one account (root, say)
    // must not lock out the others who may save the gallery; it holds nothing. The mask of the
    // process that made it (077 in hardened profiles) or an older build may have taken the read
    // bits away: its owner gives them back. Another account's lock file is not ours to change.
    void readable_by_all() const {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
        constexpr mode_t all_read = S_IRUSR | S_IRGRP | S_IROTH;
        // A failure only leaves others locked out, as before this run; the lock itself works.
        if ((st.st_mode & all_read) != all_read) ::fchmod(fd_.get(), (st.st_mode & 07777) | all_read);
    }

    FileDescriptor fd_;
};

// The target of a gallery path, locked. The path is followed again once the lock is held: a link
// switched while this run waited names another file now, whose lock is taken instead, so that the
// file read, changed and saved is always the one whose lock is held.
struct LockedTarget {
    explicit LockedTarget(const fs::path& gallery_path) : target(gallery_path), lock(std::in_place, target) {
        for (;;) {
            SaveTarget now(gallery_path);
            if (now.same_file_as(target)) return;
            lock.reset();
            target = std::move(now);
            lock.emplace(target);
        }
    }

    SaveTarget target;
    std::optional<GalleryLock> lock;
};

// The temporary file of a save, removed when the object goes unless the rename has taken it: a
// failed save leaves no copy of the templates behind.
class TemporaryFile {
public:
    explicit TemporaryFile(const SaveTarget& target) : target_(&target) {}
    ~TemporaryFile() {
        if (target_ != nullptr) ::unlinkat(target_->folder(), target_->temporary_name(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void renamed() { target_ = nullptr; }

private:
    const SaveTarget* target_;
};

// The sync of the folder that holds the gallery file. The folder is opened when the object is
// made, before the rename, so that no failure of it can come after the gallery has been replaced.
// A folder that may be written and searched but not read cannot be opened, yet the rename needs no
// read permission there: the save goes on, and the sync is reported as not done.
class DirectorySync {
public:
    explicit DirectorySync(const SaveTarget& target)
        : path_(target.file().parent_path().empty() ? fs::path(".") : target.file().parent_path()),
          fd_(open_retrying(target.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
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
std::optional<GalleryFileStamp> write_gallery_file(const std::vector<Enrollment>& users, const SaveTarget& target) {
    const std::string text = write_gallery_json(users);
    // From here on a temporary file may exist: a termination signal waits until the save is done,
    // and the temporary file is then either gone or the gallery.
    const TerminationHold hold;
    // Whatever stands at the temporary path (a failed save's leftover, a symbolic link, a FIFO) is
    // removed and the file made anew, so a link is never followed and the bits are always 0600.
    if (::unlinkat(target.folder(), target.temporary_name(), 0) != 0 && errno != ENOENT) {
        throw FaceError::io_errno(errno);
    }
    FileDescriptor fd = open_retrying(target.folder(), target.temporary_name(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd.get() < 0) throw FaceError::io_errno(errno);
    TemporaryFile made(target);
    write_all(fd.get(), text);
    sync_retrying(fd.get());
    const DirectorySync dir(target);
    if (::renameat(target.folder(), target.temporary_name(), target.folder(), target.name()) != 0) {
        throw FaceError::io_errno(errno);
    }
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
    const std::optional<FileName> name = file_name_of(s);
    if (!name) return path;
    return fs::path(beside(s, *name, temporary_extension));
}

fs::path gallery_lock_path(const fs::path& path) {
    const std::string& s = path.native();
    const std::optional<FileName> name = file_name_of(s);
    if (!name) return path;
    return fs::path(beside(s, *name, lock_extension));
}

Gallery Gallery::load(const fs::path& path) {
    Gallery gallery;
    gallery.path = path;
    Records records = read_records(AT_FDCWD, path.c_str());
    gallery.users = std::move(records.users);
    gallery.file = records.file;
    return gallery;
}

void Gallery::save() const {
    const LockedTarget locked(path);
    write_gallery_file(users, locked.target);
}

bool Gallery::update(const std::function<bool(Gallery&)>& change) {
    const LockedTarget locked(path);
    // Another run may have saved since these records were read, or the path may lead to another
    // file by now: the records are those of the file whose lock is held.
    if (current_stamp(locked.target) != file) {
        Records records = read_records(locked.target.folder(), locked.target.name());
        users = std::move(records.users);
        file = records.file;
    }
    if (!change(*this)) return false;
    file = write_gallery_file(users, locked.target);
    return true;
}

}  // namespace korvo
