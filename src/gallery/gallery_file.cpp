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

// The exclusive lock of a gallery, held while the object lives. An flock lock belongs to the open
// file, so it ends with the process however the process ends.
class GalleryLock {
public:
    // Not following a symbolic link at the lock path; non-blocking, so that a FIFO there does not
    // hang the open.
    explicit GalleryLock(const fs::path& gallery)
        : fd_(open_retrying(gallery_lock_path(gallery), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            0600)) {
        if (fd_.get() < 0) throw FaceError::io_errno(errno);
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throw FaceError::io_errno(errno);
        }
    }

private:
    FileDescriptor fd_;
};

// The rename is durable only once the directory entry is: without this a power failure right
// after a save that reported success can bring the old gallery back. By now the gallery has been
// replaced, so a failure is reported but does not fail the save.
void sync_directory(int fd, const fs::path& dir) {
    while (::fsync(fd) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        // EINVAL: the file system cannot sync directories at all, so there is nothing to wait for.
        if (err != EINVAL) {
            log_warn("gallery directory not synced",
                     {{"path", utf8_lossy(dir.native())}, {"error", os_error_text(err)}});
        }
        return;
    }
}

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
    write_all(fd.get(), text);
    sync_retrying(fd.get());
    // Opened for the sync before the rename, so that every failure comes while the gallery file is
    // still untouched.
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const FileDescriptor dir_fd = open_retrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd.get() < 0) throw FaceError::io_errno(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw FaceError::io_errno(errno);
    std::optional<GalleryFileStamp> stamp;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) stamp = stamp_of(st);  // after the rename, which sets the change time
    fd.reset();
    sync_directory(dir_fd.get(), dir);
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
    const GalleryLock lock(path);
    write_gallery_file(users, path);
}

bool Gallery::update(const std::function<bool(Gallery&)>& change) {
    const GalleryLock lock(path);
    // Another run may have saved since these records were read; its change must stay.
    if (current_stamp(path) != file) *this = load(path);
    if (!change(*this)) return false;
    file = write_gallery_file(users, path);
    return true;
}

}  // namespace korvo
