#include "core/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.h"

namespace korvo {

namespace {

// Loops over partial writes and interrupted calls; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void write_to_stdout(std::string_view bytes) {
    const int err = write_all(STDOUT_FILENO, bytes);
    if (err == EPIPE) {
        throw StdoutClosed{};
    }
    if (err != 0) {
        throw FaceError::io_errno(err);
    }
}

std::string with_newline(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    return text;
}

}  // namespace

void write_stdout(std::string_view bytes) { write_to_stdout(bytes); }

void write_stderr(std::string_view bytes) {
    // Nothing sensible is left to do when standard error itself fails: the message is lost either
    // way, and turning it into an error would only hide the status of the real outcome.
    (void)write_all(STDERR_FILENO, bytes);
}

void print_line(std::string_view line) { write_to_stdout(with_newline(line)); }

void print_stderr_line(std::string_view line) { write_stderr(with_newline(line)); }

void check_stdout_reader() {
    pollfd out{STDOUT_FILENO, 0, 0};
    // A pipe's write end reports POLLERR once its reader is gone, a socket POLLHUP. A failed or
    // interrupted poll tells nothing; the caller asks again later.
    if (::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0) throw StdoutClosed{};
}

}  // namespace korvo
