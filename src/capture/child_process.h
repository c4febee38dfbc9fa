#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <memory>
#include <mutex>

namespace korvo {

// A child process that more than one thread may want to end: the capture's reader thread once the
// stream is over, the consumer once it wants no more frames, and the termination-signal thread
// below. Whoever comes first kills it with SIGKILL and reaps it; every later call does nothing, so
// a pid is never signalled after it has been reaped (and perhaps reused). Held by shared_ptr among
// those parties; every living ChildProcess is known to the termination-signal thread.
class ChildProcess {
public:
    // posix_spawnp(file, ...). Throws FaceError::Capture "spawn <file>: <system error>" when the
    // child cannot be started.
    static std::shared_ptr<ChildProcess> spawn(const char* file, const posix_spawn_file_actions_t& files,
                                               const posix_spawnattr_t& attributes, char* const argv[]);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps the child if nobody has yet.
    ~ChildProcess();

    // SIGKILL, then waits for the child to end and reaps it; blocks only for that. The exit status
    // is not examined. Does nothing once done.
    void kill_and_reap() noexcept;

private:
    explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
    void kill_and_reap_locked() noexcept;

    // The termination-signal thread's work once a signal has arrived.
    [[noreturn]] static void end_process_by(int signal) noexcept;
    friend void stop_children_on_termination_signals();

    std::mutex mutex_;
    pid_t pid_;  // -1 once reaped
};

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT, unless ignored at this point, first kill and reap
// every running child, then wait for the steps held off by a TerminationHold (a gallery save that
// has begun), then end the process as the signal would (killed by it: status 128 + N to a shell;
// SIGQUIT may dump core), so that neither Ctrl-C nor a closed terminal or dropped ssh session leaves
// an ffmpeg holding the camera or half a save behind. Once a signal has arrived, no consumer learns
// that its stream ended, so nothing acts on a capture cut short (an enrolment is never finished from
// it). The signals are blocked in the calling thread and so in every thread it starts later, and
// taken by a thread of this unit: call it before any other thread exists.
void stop_children_on_termination_signals();

}  // namespace korvo
