#include "capture/child_process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/termination.h"

extern char** environ;

namespace korvo {

namespace {

// Every living ChildProcess, for the termination-signal thread.
struct Registry {
    std::mutex mutex;
    std::vector<ChildProcess*> children;
};

Registry& registry() {
    // Never destroyed: a detached reader thread may still let go of its child while the process
    // runs its exit handlers.
    static Registry* const instance = new Registry;
    return *instance;
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(const char* file, const posix_spawn_file_actions_t& files,
                                                  const posix_spawnattr_t& attributes, char* const argv[]) {
    std::shared_ptr<ChildProcess> child(new ChildProcess(-1));
    Registry& known = registry();
    // Held across the spawn, so that a termination signal arriving meanwhile finds the new child.
    std::lock_guard lock(known.mutex);
    known.children.push_back(child.get());
    const int err = ::posix_spawnp(&child->pid_, file, &files, &attributes, argv, environ);
    if (err != 0) {
        child->pid_ = -1;
        throw FaceError::capture(std::string("spawn ") + file + ": " + os_error_text(err));
    }
    return child;
}

ChildProcess::~ChildProcess() {
    kill_and_reap();
    Registry& known = registry();
    std::lock_guard lock(known.mutex);
    std::erase(known.children, this);
}

void ChildProcess::kill_and_reap() noexcept {
    std::lock_guard lock(mutex_);
    kill_and_reap_locked();
}

void ChildProcess::kill_and_reap_locked() noexcept {
    if (pid_ <= 0) return;
    // Until it is reaped the child stays a zombie, so its pid cannot have been reused yet.
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void ChildProcess::end_process_by(int signal) noexcept {
    Registry& known = registry();
    // Neither lock is ever released. No child starts from now on; and whoever wants to stop one of
    // these children next (a reader thread whose stream has just ended, a consumer that is done)
    // waits until the process is gone, so no reader closes its channel and no consumer goes on as
    // if its stream had simply ended.
    known.mutex.lock();
    for (ChildProcess* child : known.children) {
        child->mutex_.lock();
        child->kill_and_reap_locked();
    }
    // A step such as the gallery's save is finished first, so that the signal never leaves half of
    // it behind; the thread that ran it then waits for the end too.
    wait_for_held_steps();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Delivered to this thread before raise returns; the default action ends the whole process.
    ::raise(signal);
    ::_exit(128 + signal);
}

void stop_children_on_termination_signals() {
    sigset_t handled;
    sigemptyset(&handled);
    bool any = false;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        // A signal ignored from the start (SIGINT of a background job, nohup) stays ignored.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&handled, signal);
            any = true;
        }
    }
    if (!any) return;
    ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    try {
        std::thread([handled] {
            int signal = 0;
            while (::sigwait(&handled, &signal) != 0) {
            }
            ChildProcess::end_process_by(signal);
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread the signals keep their default action: the process still ends on
        // them, only without stopping its children first.
        ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    }
}

}  // namespace korvo
