/*
 * Checks the ways a wait can end: by a message, by the loss of the sender or by the time limit,
 * with the sender on the same thread or another.
 */
#include "shown_signal.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace vm::splash {
namespace {

// Long enough that a wait which does not end by the channel's own doing
// makes the test fail by time-out rather than pass by luck.
constexpr auto kForever = std::chrono::minutes(10);

TEST(ShownSignalTest, AMessageEndsTheWait) {
  auto [sender, receiver] = make_shown_channel();
  sender.send();
  EXPECT_TRUE(receiver.wait_for(kForever));
}

TEST(ShownSignalTest, AMessageFromTheOtherThreadWakesTheWaiter) {
  auto [sender, receiver] = make_shown_channel();
  // The lambda is mutable because send() is not const.
  std::thread splash([sender = std::move(sender)]() mutable { sender.send(); });
  EXPECT_TRUE(receiver.wait_for(kForever));
  splash.join();
}

TEST(ShownSignalTest, ASenderDroppedWithoutMessageEndsTheWait) {
  auto [sender, receiver] = make_shown_channel();
  // The local takes the channel over and closes it when the body ends; the emptied capture then
  // has nothing left to close.
  std::thread splash([sender = std::move(sender)]() mutable { ShownSender dropped = std::move(sender); });
  EXPECT_FALSE(receiver.wait_for(kForever));
  splash.join();
}

TEST(ShownSignalTest, AMessageStaysAfterTheSenderHasGone) {
  auto [sender, receiver] = make_shown_channel();
  {
    ShownSender gone = std::move(sender);
    // Sent and closed are both set before the wait begins.
    gone.send();
  }
  EXPECT_TRUE(receiver.wait_for(kForever));
}

TEST(ShownSignalTest, NoMessageWithinTheLimitIsFalse) {
  auto [sender, receiver] = make_shown_channel();
  // The sender is still alive, so only the limit can end this wait.
  EXPECT_FALSE(receiver.wait_for(std::chrono::milliseconds(1)));
}

TEST(ShownSignalTest, AMessageAfterTheReceiverHasGoneIsLostWithoutHarm) {
  auto [sender, receiver] = make_shown_channel();
  { auto dropped = std::move(receiver); }
  sender.send();
}

}  // namespace
}  // namespace vm::splash
