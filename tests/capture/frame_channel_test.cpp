/*
 * Tests the single-slot frame channel. An offer fills an empty slot, is refused as Full while a
 * frame waits, or is refused as Closed once the receiver is gone, and a refused frame is never
 * moved from. The receiver takes the waiting frame, blocks or waits to a deadline, and reports
 * Closed only after the slot is drained and the sender is gone. Destroying an end, including by
 * assigning over it, closes the channel, and the action given to make_frame_channel runs once when
 * the receiving end drops; moving an end does neither.
 */
#include "capture/frame_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace korvo {
namespace {

using namespace std::chrono_literals;

// A tiny frame whose `cols` tells frames apart.
Frame numbered(std::uint32_t n) {
    Frame f;
    f.cols = n;
    f.rows = 1;
    // Three bytes per column, so data.size() shows whether a refused frame was moved from.
    f.data.assign(std::size_t{n} * 3, 7);
    return f;
}

TEST(FrameChannel, SlotKeepsTheFirstFrameAndHandsLaterOnesBack) {
    auto [sender, receiver] = make_frame_channel();
    Frame first = numbered(1);
    EXPECT_EQ(sender.offer(std::move(first)), OfferResult::Accepted);
    for (std::uint32_t n : {2u, 3u}) {
        Frame later = numbered(n);
        EXPECT_EQ(sender.offer(std::move(later)), OfferResult::Full);
        // offer takes an rvalue, yet on Full it leaves the frame untouched in the caller's
        // variable.
        EXPECT_EQ(later.cols, n);
        EXPECT_EQ(later.data.size(), n * 3) << "a refused frame stays with the caller";
    }
    Frame out;
    ASSERT_EQ(receiver.receive(out), ReceiveStatus::Received);
    EXPECT_EQ(out.cols, 1u);
    // The slot is free again: the next offer is the next frame received.
    EXPECT_EQ(sender.offer(numbered(4)), OfferResult::Accepted);
    ASSERT_EQ(receiver.receive(out), ReceiveStatus::Received);
    EXPECT_EQ(out.cols, 4u);
}

TEST(FrameChannel, WaitingFrameIsDeliveredBeforeTheClose) {
    auto [sender, receiver] = make_frame_channel();
    ASSERT_EQ(sender.offer(numbered(5)), OfferResult::Accepted);
    { FrameSender gone = std::move(sender); }
    Frame out = numbered(9);
    ASSERT_EQ(receiver.receive(out), ReceiveStatus::Received);
    EXPECT_EQ(out.cols, 5u);
    EXPECT_EQ(receiver.receive(out), ReceiveStatus::Closed);
    EXPECT_EQ(receiver.receive(out), ReceiveStatus::Closed);
    EXPECT_EQ(out.cols, 5u) << "a close leaves the caller's frame alone";
}

TEST(FrameChannel, DroppedReceiverRefusesEveryLaterOfferThenRunsItsClosingActionOnce) {
    std::vector<OfferResult> offer_seen_by_action;
    FrameSender* sender_of_action = nullptr;
    // The action offers through the sender pointer set just after, so it observes the channel's
    // state at the moment it runs.
    auto [sender, receiver] =
        make_frame_channel([&] { offer_seen_by_action.push_back(sender_of_action->offer(numbered(9))); });
    sender_of_action = &sender;
    ASSERT_EQ(sender.offer(numbered(1)), OfferResult::Accepted);
    FrameReceiver moved = std::move(receiver);
    receiver = std::move(moved);
    EXPECT_TRUE(offer_seen_by_action.empty()) << "moving an end is no drop";
    { FrameReceiver gone = std::move(receiver); }
    // The single Closed seen inside the action shows the channel is closed before the action runs.
    EXPECT_EQ(offer_seen_by_action, std::vector<OfferResult>{OfferResult::Closed}) << "the channel is closed first";
    for (std::uint32_t n : {2u, 3u}) {
        Frame f = numbered(n);
        EXPECT_EQ(sender.offer(std::move(f)), OfferResult::Closed);
        EXPECT_EQ(f.data.size(), n * 3);
    }
    EXPECT_EQ(offer_seen_by_action.size(), 1u);
}

TEST(FrameChannel, MovedIntoEndTakesOverAndTheReplacedEndIsDropped) {
    int a_closed = 0;
    auto [sender_a, receiver_a] = make_frame_channel([&a_closed] { ++a_closed; });
    auto [sender_b, receiver_b] = make_frame_channel();
    ASSERT_EQ(sender_b.offer(numbered(2)), OfferResult::Accepted);
    // Assigning over receiver_a destroys a's old receiving end, which closes a and runs its action
    // once.
    receiver_a = std::move(receiver_b);  // drops a's receiving end
    EXPECT_EQ(a_closed, 1);
    EXPECT_EQ(sender_a.offer(numbered(1)), OfferResult::Closed);
    Frame out;
    ASSERT_EQ(receiver_a.receive(out), ReceiveStatus::Received);
    EXPECT_EQ(out.cols, 2u);
}

TEST(FrameChannel, ReceiveUntilReportsTheStateAtThePassedDeadline) {
    const auto past = std::chrono::steady_clock::now() - 1s;
    Frame out;
    {
        auto [sender, receiver] = make_frame_channel();
        // A past deadline on an empty slot returns TimedOut without waiting.
        EXPECT_EQ(receiver.receive_until(out, past), ReceiveStatus::TimedOut);
        EXPECT_EQ(receiver.receive_until(out, std::chrono::steady_clock::now() + 20ms), ReceiveStatus::TimedOut);
        ASSERT_EQ(sender.offer(numbered(3)), OfferResult::Accepted);
        EXPECT_EQ(receiver.receive_until(out, past), ReceiveStatus::Received) << "a waiting frame beats the deadline";
        EXPECT_EQ(out.cols, 3u);
    }
    {
        auto [sender, receiver] = make_frame_channel();
        { FrameSender gone = std::move(sender); }
        // A closed, empty channel reports Closed even when the deadline has already passed.
        EXPECT_EQ(receiver.receive_until(out, past), ReceiveStatus::Closed);
    }
}

TEST(FrameChannel, BlockedReceiverWakesForAFrameOrTheClose) {
    const auto far = std::chrono::steady_clock::now() + 60s;
    for (bool until : {false, true}) {
        auto [sender, receiver] = make_frame_channel();
        // The producer thread owns the sender, so the channel closes only when that thread's
        // lambda is destroyed, after its second sleep; the second receive then wakes for the
        // close.
        std::thread producer([s = std::move(sender)]() mutable {
            std::this_thread::sleep_for(10ms);  // usually lets the receiver block first
            EXPECT_EQ(s.offer(numbered(8)), OfferResult::Accepted);
            std::this_thread::sleep_for(10ms);
        });
        Frame out;
        auto receive = [&] { return until ? receiver.receive_until(out, far) : receiver.receive(out); };
        EXPECT_EQ(receive(), ReceiveStatus::Received);
        EXPECT_EQ(out.cols, 8u);
        EXPECT_EQ(receive(), ReceiveStatus::Closed);
        producer.join();
    }
}

// Under contention every accepted frame arrives exactly once, in order, and no refused one does.
TEST(FrameChannel, ConsumerSeesExactlyTheAcceptedFramesInOrder) {
    constexpr std::uint32_t total = 20000;
    auto [sender, receiver] = make_frame_channel();
    std::vector<std::uint32_t> accepted;
    // accepted is written only by the producer and read only after join.
    std::thread producer([&accepted, s = std::move(sender)]() mutable {
        for (std::uint32_t n = 1; n <= total; ++n) {
            Frame f;
            f.cols = n;
            if (s.offer(std::move(f)) == OfferResult::Accepted) accepted.push_back(n);
        }
    });
    std::vector<std::uint32_t> received;
    Frame out;
    while (receiver.receive(out) == ReceiveStatus::Received) received.push_back(out.cols);
    producer.join();
    EXPECT_EQ(received, accepted);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), 1u) << "the first offer always finds the slot empty";
}

}  // namespace
}  // namespace korvo
