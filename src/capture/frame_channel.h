#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "frame/frame.h"

namespace korvo {

// A channel with room for one frame between the capture's reader thread and its consumer. The
// sender never waits: a frame offered while the slot is taken is handed back, so the producer is
// never held up and the consumer never works through a backlog.

enum class OfferResult {
    Accepted,  // the slot was empty and now holds the frame
    Full,      // the slot already holds a frame; the offered frame stays with the caller
    Closed,    // the receiving end is gone; the offered frame stays with the caller
};

enum class ReceiveStatus {
    Received,  // a frame was moved into `out`
    Closed,    // the sending end is gone and no frame is waiting
    TimedOut,  // only from receive_until: the deadline passed with the slot empty
};

namespace detail {
struct FrameSlot;
}

// The sending end; dropping it closes the channel (a frame already waiting is still delivered).
class FrameSender {
public:
    FrameSender() = default;
    explicit FrameSender(std::shared_ptr<detail::FrameSlot> slot) noexcept;
    FrameSender(FrameSender&&) noexcept = default;
    FrameSender& operator=(FrameSender&& other) noexcept;
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;
    ~FrameSender();

    // Never waits. Only Accepted takes the frame; after Full or Closed `frame` is untouched.
    OfferResult offer(Frame&& frame);

private:
    void close() noexcept;

    std::shared_ptr<detail::FrameSlot> slot_;
};

// The receiving end; dropping it discards a waiting frame, makes every later offer Closed, and then
// runs the channel's closing action, if it has one.
class FrameReceiver {
public:
    using ReceiveStatus = korvo::ReceiveStatus;

    FrameReceiver() = default;
    FrameReceiver(std::shared_ptr<detail::FrameSlot> slot, std::function<void()> on_close) noexcept;
    FrameReceiver(FrameReceiver&& other) noexcept;
    FrameReceiver& operator=(FrameReceiver&& other) noexcept;
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;
    ~FrameReceiver();

    // Blocks until a frame is waiting (Received) or the sender is gone with the slot empty (Closed).
    ReceiveStatus receive(Frame& out);

    // As receive, but gives up with TimedOut once `deadline` has passed; a frame that is already
    // waiting is taken even when the deadline lies in the past.
    ReceiveStatus receive_until(Frame& out, std::chrono::steady_clock::time_point deadline);

private:
    void close() noexcept;

    std::shared_ptr<detail::FrameSlot> slot_;
    std::function<void()> on_close_;
};

// A new, empty channel: its sending and its receiving end. `on_receiver_closed`, which must not
// throw, runs once when the receiving end is dropped; the capture stops ffmpeg there.
std::pair<FrameSender, FrameReceiver> make_frame_channel(std::function<void()> on_receiver_closed = {});

}  // namespace korvo
