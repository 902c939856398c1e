/*
 * Exercises the runtime's ways of passing values between threads: bounded queues, one-shot slots,
 * a watched latest value and a broadcast with limited history. The tests open the two ends, drop
 * or stop one of them, often from another thread, and check whether the other gets a value or a
 * WaitError of closed, stopped or timed_out. A wait given a fresh StopSignal and no deadline can
 * end only through the other side, so a lost wake-up shows as a test that hangs.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

using namespace launcher::runtime;

namespace {
// A deadline that has already passed: the wait only looks at what is there now.
Clock::time_point now() { return Clock::now(); }
}  // namespace

TEST(Channel, BoundedFifoThatDrainsBeforeClosing) {
  auto [sender, receiver] = Channel<int>::open(2);
  StopSignal stop;
  ASSERT_TRUE(sender.send(1, stop));
  ASSERT_TRUE(sender.send(2, stop));
  EXPECT_EQ(sender.send(3, stop, now()).error(), WaitError::timed_out) << "full";
  EXPECT_EQ(sender.try_send(3).error(), TrySendError::full);

  { auto gone = std::move(sender); }
  // Values queued before the sender went still come out in order, and closed is reported only once
  // the queue is empty. The two refused sends of 3 left nothing behind.
  EXPECT_EQ(receiver.recv(stop).value(), 1);
  EXPECT_EQ(receiver.recv(stop).value(), 2);
  EXPECT_EQ(receiver.recv(stop).error(), WaitError::closed);
}

TEST(Channel, SendToDroppedReceiverIsClosed) {
  auto [sender, receiver] = Channel<int>::open(1);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.send(1, StopSignal{}).error(), WaitError::closed);
  EXPECT_TRUE(sender.is_closed());
}

TEST(Channel, SenderWaitingForRoomIsWokenByItsStopSignal) {
  auto [sender, receiver] = Channel<int>::open(1);
  StopSignal stop;
  ASSERT_TRUE(sender.send(1, stop));
  // Copies of a StopSignal share one state, so the stop reaches the sender. Nobody receives here,
  // so the full queue never gets room and the stop alone can end the send.
  std::thread stopper([stop] { stop.request_stop(); });
  EXPECT_EQ(sender.send(2, stop).error(), WaitError::stopped);
  stopper.join();
}

TEST(Channel, MailboxTakesWhicheverSourcePostsAndClosesAfterTheLast) {
  using Message = std::variant<std::string, int>;
  auto [mailbox, inbox] = Mailbox<Message>::open(4);
  // Each thread posts through its own copy of the mailbox, and the test drops its copy below. The
  // inbox closes when the last copy is gone; one kept here would leave the receiving loop waiting
  // forever.
  std::thread lines([source = mailbox] { (void)source.send(std::string("Ready"), StopSignal{}); });
  std::thread control([source = mailbox] { (void)source.send(83, StopSignal{}); });
  { auto own = std::move(mailbox); }

  int texts = 0;
  int numbers = 0;
  // The arrival order of the two messages is left open, so they are counted by type.
  for (auto message = inbox.recv(StopSignal{}); message; message = inbox.recv(StopSignal{})) {
    std::holds_alternative<std::string>(*message) ? ++texts : ++numbers;
  }
  EXPECT_EQ(texts, 1);
  EXPECT_EQ(numbers, 1);
  lines.join();
  control.join();
}

TEST(Oneshot, DeliversOnceAndReportsEitherSideGone) {
  auto [sender, receiver] = Oneshot<std::string>::open();
  EXPECT_TRUE(std::move(sender).send("S"));
  EXPECT_EQ(receiver.recv(StopSignal{}).value(), "S");

  auto [dropped, waiting] = Oneshot<int>::open();
  std::thread dropper([sender = std::move(dropped)]() mutable { auto gone = std::move(sender); });
  EXPECT_EQ(waiting.recv(StopSignal{}).error(), WaitError::closed);
  dropper.join();

  auto [orphan, gone] = Oneshot<int>::open();
  { auto dropped_receiver = std::move(gone); }
  EXPECT_TRUE(orphan.is_closed());
  // A false return tells the sender that the value reached nobody.
  EXPECT_FALSE(std::move(orphan).send(1));
}

TEST(Oneshot, CarriesTheSenderOfAReplyChannel) {
  using Reply = Oneshot<int>;
  auto [control, control_in] = Oneshot<Reply::Sender>::open();
  auto [reply_out, reply_in] = Reply::open();
  ASSERT_TRUE(std::move(control).send(std::move(reply_out)));
  auto reply = control_in.recv(StopSignal{});
  ASSERT_TRUE(reply);
  // The received sender is moved out of the result because send is called on an rvalue: sending
  // uses it up.
  EXPECT_TRUE(std::move(*reply).send(7));
  EXPECT_EQ(reply_in.recv(StopSignal{}).value(), 7);
}

TEST(Watch, ReceiversSeeChangesAfterSubscribingAndTheSenderGoing) {
  auto sender = Watch<int>::open(0);
  auto receiver = sender.subscribe();
  // The value present when subscribing does not count as a change, so an expired deadline ends
  // this wait at once.
  EXPECT_EQ(receiver.changed(StopSignal{}, now()).error(), WaitError::timed_out);

  std::thread setter([&sender] { sender.set(2); });
  EXPECT_TRUE(receiver.changed(StopSignal{}));
  EXPECT_EQ(receiver.get(), 2);
  // The setter uses `sender` by reference, so it must have ended before the sender is moved away
  // below.
  setter.join();

  sender.set(1);
  { auto gone = std::move(sender); }
  EXPECT_TRUE(receiver.changed(StopSignal{})) << "a change made before the sender left is kept";
  EXPECT_EQ(receiver.changed(StopSignal{}).error(), WaitError::closed);
}

TEST(Watch, ChangeWinsOverAnExpiredDeadline) {
  auto sender = Watch<int>::open(0);
  auto receiver = sender.subscribe();
  sender.set(2);
  // Change and expired deadline both hold when the wait begins. The change has to be checked
  // first, or a caller that polls with a passed deadline would never see one.
  EXPECT_TRUE(receiver.changed(StopSignal{}, now()));
}

TEST(Broadcast, LaggingReceiverLearnsHowManyEventsItMissed) {
  auto sender = Broadcast<int>::open(3);
  EXPECT_EQ(sender.send(-1), 0u) << "no receiver yet: dropped";
  auto slow = sender.subscribe();
  for (int event = 0; event < 8; ++event) EXPECT_EQ(sender.send(event), 1u);

  StopSignal stop;
  auto first = slow.recv(stop);
  ASSERT_TRUE(first);
  // With room for 3, events 5, 6 and 7 remain of the eight sent, so 0 to 4 are reported as
  // Missed{5}. The earlier -1 is not counted, as it was sent before this receiver subscribed.
  EXPECT_EQ(std::get<Missed>(*first), Missed{5});
  for (int kept = 5; kept < 8; ++kept) EXPECT_EQ(std::get<int>(slow.recv(stop).value()), kept);
  EXPECT_EQ(slow.recv(stop, now()).error(), WaitError::timed_out);

  { auto gone = std::move(sender); }
  EXPECT_EQ(slow.recv(stop).error(), WaitError::closed);
}

TEST(Broadcast, ReceiverKeepingUpMissesNothingAndSeesOnlyLaterEvents) {
  auto sender = Broadcast<int>::open(2);
  auto early = sender.subscribe();
  sender.send(1);
  auto late = sender.subscribe();
  sender.send(2);
  StopSignal stop;
  // Two unread events just fit the capacity of 2, so `early` gets both without a Missed entry.
  EXPECT_EQ(std::get<int>(early.recv(stop).value()), 1);
  EXPECT_EQ(std::get<int>(early.recv(stop).value()), 2);
  EXPECT_EQ(std::get<int>(late.recv(stop).value()), 2);
}

TEST(Broadcast, WaitingReceiverIsWokenByItsStopSignal) {
  auto sender = Broadcast<int>::open(1);
  auto receiver = sender.subscribe();
  StopSignal stop;
  std::thread stopper([stop] { stop.request_stop(); });
  EXPECT_EQ(receiver.recv(stop).error(), WaitError::stopped);
  stopper.join();
}
