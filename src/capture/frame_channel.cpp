#include "capture/frame_channel.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace korvo {

namespace detail {

struct FrameSlot {
    std::mutex mutex;
    std::condition_variable ready;  // a frame arrived or the sender left
    std::optional<Frame> frame;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

namespace {

bool frame_or_close(const detail::FrameSlot& slot) { return slot.frame.has_value() || !slot.sender_alive; }

// After the wait: a waiting frame is delivered before the close is reported. The caller's previous
// frame is freed only after the lock is gone, so the reader's next offer does not wait for it.
ReceiveStatus deliver(std::optional<Frame>& taken, Frame& out) {
    if (!taken) return ReceiveStatus::Closed;
    out = std::move(*taken);
    return ReceiveStatus::Received;
}

}  // namespace

FrameSender::FrameSender(std::shared_ptr<detail::FrameSlot> slot) noexcept : slot_(std::move(slot)) {}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
    if (this != &other) {
        close();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

FrameSender::~FrameSender() { close(); }

void FrameSender::close() noexcept {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->sender_alive = false;
    }
    slot_->ready.notify_all();
    slot_.reset();
}

OfferResult FrameSender::offer(Frame&& frame) {
    if (!slot_) return OfferResult::Closed;
    {
        std::lock_guard lock(slot_->mutex);
        if (!slot_->receiver_alive) return OfferResult::Closed;
        if (slot_->frame) return OfferResult::Full;
        // Moving a vector cannot throw or allocate, so holding the lock here is cheap.
        slot_->frame.emplace(std::move(frame));
    }
    slot_->ready.notify_one();
    return OfferResult::Accepted;
}

FrameReceiver::FrameReceiver(std::shared_ptr<detail::FrameSlot> slot, std::function<void()> on_close) noexcept
    : slot_(std::move(slot)), on_close_(std::move(on_close)) {}

FrameReceiver::FrameReceiver(FrameReceiver&& other) noexcept
    : slot_(std::move(other.slot_)), on_close_(std::exchange(other.on_close_, nullptr)) {}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
    if (this != &other) {
        close();
        slot_ = std::move(other.slot_);
        on_close_ = std::exchange(other.on_close_, nullptr);
    }
    return *this;
}

FrameReceiver::~FrameReceiver() { close(); }

void FrameReceiver::close() noexcept {
    if (!slot_) return;
    std::optional<Frame> discarded;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->receiver_alive = false;
        // Freed outside the lock so the reader's next offer is not held up by the deallocation.
        discarded.swap(slot_->frame);
    }
    slot_.reset();
    if (on_close_) std::exchange(on_close_, nullptr)();
}

ReceiveStatus FrameReceiver::receive(Frame& out) {
    if (!slot_) return ReceiveStatus::Closed;
    std::optional<Frame> taken;
    {
        std::unique_lock lock(slot_->mutex);
        slot_->ready.wait(lock, [this] { return frame_or_close(*slot_); });
        taken.swap(slot_->frame);
    }
    return deliver(taken, out);
}

ReceiveStatus FrameReceiver::receive_until(Frame& out, std::chrono::steady_clock::time_point deadline) {
    if (!slot_) return ReceiveStatus::Closed;
    std::optional<Frame> taken;
    {
        std::unique_lock lock(slot_->mutex);
        if (!slot_->ready.wait_until(lock, deadline, [this] { return frame_or_close(*slot_); })) {
            return ReceiveStatus::TimedOut;
        }
        taken.swap(slot_->frame);
    }
    return deliver(taken, out);
}

std::pair<FrameSender, FrameReceiver> make_frame_channel(std::function<void()> on_receiver_closed) {
    auto slot = std::make_shared<detail::FrameSlot>();
    return {FrameSender(slot), FrameReceiver(slot, std::move(on_receiver_closed))};
}

}  // namespace korvo
