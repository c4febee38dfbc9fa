/*
 * Checks check_stdout_reader, which throws StdoutClosed when standard output is a pipe or socket
 * whose reading end has closed. Each case builds a target descriptor inside an Fds, and
 * reader_gone_at points standard output at that target for one call, then restores it. Fds closes
 * every descriptor of the case when it goes out of scope.
 */
#include "core/output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvo {
namespace {

// Descriptors that live as long as one case.
struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds) ::close(fd);
    }
    // Throws on a negative descriptor so a failed open stops the case instead of passing -1 on.
    // Returning fd lets calls nest.
    int keep(int fd) {
        if (fd < 0) throw std::runtime_error("cannot open a descriptor for the case");
        fds.push_back(fd);
        return fd;
    }
};

// The writing end of a pipe (or one end of a socket pair), its reader kept or closed.
int writer(Fds& f, bool socket, bool reader_kept) {
    int ends[2];
    if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : ::pipe(ends)) != 0) {
        throw std::runtime_error("cannot make a pipe or socket pair");
    }
    // Closing the other end at once is what leaves the writing end with no reader.
    if (reader_kept) {
        f.keep(ends[0]);
    } else {
        ::close(ends[0]);
    }
    return f.keep(ends[1]);
}

// Both the pseudo-terminal master and its slave are kept open, so the slave stays connected while
// it is the target.
int terminal(Fds& f) {
    const int master = f.keep(::posix_openpt(O_RDWR | O_NOCTTY));
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("cannot set up a terminal");
    return f.keep(::open(::ptsname(master), O_RDWR | O_NOCTTY));
}

// Whether check_stdout_reader finds the reader gone with standard output pointed at `target` for
// the call.
bool reader_gone_at(int target) {
    // Flushing first keeps text that stdio buffered before the swap from being written into the
    // target.
    std::fflush(stdout);
    // The duplicate keeps the real standard output so it can be restored after the call.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(target, STDOUT_FILENO);
    bool gone = false;
    // Only StdoutClosed counts as gone; any other exception escapes and fails the test.
    try {
        check_stdout_reader();
    } catch (const StdoutClosed&) {
        gone = true;
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return gone;
}

TEST(CheckStdoutReader, OnlyAPipeOrSocketWhoseReaderHasGoneCounts) {
    const test::TempDir dir;
    const struct {
        const char* name;
        std::function<int(Fds&)> target;
        bool gone;
    } cases[] = {
        {"pipe with its reader", [](Fds& f) { return writer(f, false, true); }, false},
        {"pipe whose reader closed", [](Fds& f) { return writer(f, false, false); }, true},
        {"socket with its peer", [](Fds& f) { return writer(f, true, true); }, false},
        {"socket whose peer closed", [](Fds& f) { return writer(f, true, false); }, true},
        {"regular file", [&dir](Fds& f) { return f.keep(::open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0600)); },
         false},
        {"/dev/null", [](Fds& f) { return f.keep(::open("/dev/null", O_WRONLY)); }, false},
        {"terminal", terminal, false},
    };
    for (const auto& c : cases) {
        // A fresh Fds per case closes that case's descriptors before the next case opens its own.
        Fds fds;
        EXPECT_EQ(reader_gone_at(c.target(fds)), c.gone) << c.name;
    }
}

}  // namespace
}  // namespace korvo
