// Gallery::load and Gallery::save: the gallery file on disk.
#include "gallery/gallery_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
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

struct FileText {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::string_view view() const { return {bytes.get(), size}; }
};

// The whole file, or nothing when it (or a directory on its way) does not exist.
std::optional<FileText> read_if_present(const fs::path& path) {
    const FileDescriptor fd = open_retrying(path, O_RDONLY | O_CLOEXEC);
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FaceError::io_errno(errno);
    }
    struct stat st {};
    std::size_t capacity = 4096;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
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
        if (n == 0) return text;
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

// The rename is durable only once the directory entry is: without this a power failure right
// after a save that reported success can bring the old gallery back.
void sync_directory(const fs::path& file) {
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    const FileDescriptor fd = open_retrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd.get() < 0) throw FaceError::io_errno(errno);
    while (::fsync(fd.get()) != 0) {
        // EINVAL: the file system cannot sync directories at all, so there is nothing to wait for.
        if (errno == EINVAL) return;
        if (errno != EINTR) throw FaceError::io_errno(errno);
    }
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

Gallery Gallery::load(const fs::path& path) {
    Gallery gallery;
    gallery.path = path;
    if (const std::optional<FileText> text = read_if_present(path)) gallery.users = read_gallery_json(text->view());
    return gallery;
}

void Gallery::save() const {
    const fs::path temporary = gallery_temporary_path(path);
    FileDescriptor fd = open_retrying(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd.get() < 0) throw FaceError::io_errno(errno);
    const std::string text = write_gallery_json(users);
    write_all(fd.get(), text);
    sync_retrying(fd.get());
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw FaceError::io_errno(errno);
    fd.reset();
    sync_directory(path);
}

}  // namespace korvo
