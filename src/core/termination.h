#pragma once

namespace korvo {

// A step that a termination signal must not cut in half, such as the replacement of the gallery
// file: while one is held, the end of the process by such a signal waits for it, so the step either
// has not begun (nothing of it is left) or is complete. Once the process is ending, no new step
// begins, and the thread that held one goes no further: the signal decides how the run ends, not
// whatever that thread would have done next. Hold only steps that finish on their own, and never
// one inside another.
class TerminationHold {
public:
    TerminationHold();
    ~TerminationHold();
    TerminationHold(const TerminationHold&) = delete;
    TerminationHold& operator=(const TerminationHold&) = delete;
};

// For the thread that ends the process on a termination signal: marks the process as ending and
// returns once no step is held, after which none can begin. It never gives that way back.
void wait_for_held_steps() noexcept;

}  // namespace korvo
