#include "core/termination.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace korvo {

namespace {

struct Steps {
    std::mutex held;
    std::atomic<bool> ending{false};
};

Steps& steps() {
    // Never destroyed: the signal thread may take the lock while the process runs its exit handlers.
    static Steps* const instance = new Steps;
    return *instance;
}

// The signal thread is about to end the process by the signal; this thread must not print, exit
// or save anything more in the meantime. The termination signals are blocked in every thread but
// that one, so nothing here can end the wait but the end of the process.
[[noreturn]] void wait_for_the_end() noexcept {
    for (;;) ::pause();
}

}  // namespace

TerminationHold::TerminationHold() {
    Steps& s = steps();
    s.held.lock();
    if (s.ending.load()) {
        s.held.unlock();
        wait_for_the_end();
    }
}

TerminationHold::~TerminationHold() {
    Steps& s = steps();
    s.held.unlock();
    if (s.ending.load()) wait_for_the_end();
}

void wait_for_held_steps() noexcept {
    Steps& s = steps();
    s.ending.store(true);
    s.held.lock();
}

}  // namespace korvo
