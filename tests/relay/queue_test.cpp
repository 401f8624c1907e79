// The queue between the session's tasks: a parked receiver or sender resumes when it is woken from
// another strand, when the queue closes, and unwinds when its task is aborted.
#include "relay/queue.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/runtime_asio.h"

namespace quilm::relay {
namespace {

// Pops until the queue closes, on a strand of its own; the items in the order they came.
runtime::Task<void> drain(Receiver<int> rx, std::promise<std::vector<int>> done) {
  std::vector<int> got;
  while (auto v = co_await rx.pop()) got.push_back(*v);
  done.set_value(std::move(got));
}

TEST(RelayQueue, AParkedReceiverGetsEveryItemPushedFromOtherThreads) {
  auto [tx, rx] = make_queue<int>(4);
  std::promise<std::vector<int>> done;
  auto got = done.get_future();
  runtime::spawn(drain(std::move(rx), std::move(done)));
  // Each push waits for room, so the receiver parks and is woken many times over.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(runtime::block_on(tx.push(i)));
  tx.reset();
  std::vector<int> want(1000);
  for (int i = 0; i < 1000; ++i) want[i] = i;
  EXPECT_EQ(got.get(), want);
}

runtime::Task<void> push_all(Sender<int> tx, int from, int to, std::promise<bool> done) {
  bool ok = true;
  for (int i = from; i < to && ok; ++i) ok = co_await tx.push(i);
  done.set_value(ok);
}

TEST(RelayQueue, ASenderParkedOnAFullQueueResumesForTheRoomAPopLeaves) {
  auto [tx, rx] = make_queue<int>(1);
  std::promise<bool> a_done, b_done;
  auto a = a_done.get_future();
  auto b = b_done.get_future();
  runtime::spawn(push_all(tx, 0, 50, std::move(a_done)));
  runtime::spawn(push_all(tx, 100, 150, std::move(b_done)));
  tx.reset();
  std::vector<int> got;
  while (auto v = runtime::block_on(rx.pop())) got.push_back(*v);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  ASSERT_EQ(got.size(), 100u);
  // Each sender's items keep their order.
  std::vector<int> from_a, from_b;
  for (int v : got) (v < 100 ? from_a : from_b).push_back(v);
  for (size_t i = 0; i < from_a.size(); ++i) EXPECT_EQ(from_a[i], static_cast<int>(i));
  for (size_t i = 0; i < from_b.size(); ++i) EXPECT_EQ(from_b[i], static_cast<int>(100 + i));
}

TEST(RelayQueue, ShutAndAGoneReceiverResumeWhoeverIsParked) {
  {  // a parked receiver: shut ends it with what is held, then none
    auto [tx, rx] = make_queue<int>(4);
    std::promise<std::vector<int>> done;
    auto got = done.get_future();
    runtime::spawn(drain(std::move(rx), std::move(done)));
    ASSERT_EQ(tx.try_push(7), Push::queued);
    tx.shut();
    EXPECT_EQ(got.get(), std::vector<int>{7});
    EXPECT_EQ(tx.try_push(8), Push::closed);
  }
  {  // a sender parked on a full queue: the receiver going makes its push fail
    auto [tx, rx] = make_queue<int>(1);
    ASSERT_EQ(tx.try_push(1), Push::queued);
    std::promise<bool> done;
    auto pushed = done.get_future();
    runtime::spawn(push_all(tx, 2, 3, std::move(done)));
    rx.reset();
    EXPECT_FALSE(pushed.get());
  }
}

// Says when it is about to park (the abort posted after that reaches it parked: the task holds its
// strand until then), then waits once and records how it came back.
struct Outcome {
  std::promise<void> parking;
  std::promise<std::string> done;
};

template <class T>
runtime::Task<void> park_once(runtime::Task<T> wait, Outcome& o) {
  try {
    o.parking.set_value();
    co_await std::move(wait);
    o.done.set_value("resumed");
  } catch (const boost::system::system_error& e) {
    o.done.set_value(e.code() == boost::asio::error::operation_aborted ? "aborted" : "error");
    throw;
  }
}

TEST(RelayQueue, AnAbortedTaskUnwindsFromItsParkAndTheQueueGoesOn) {
  auto [tx, rx] = make_queue<int>(1);
  {  // the receiver parked on an empty queue
    Outcome o;
    auto h = runtime::spawn(park_once(rx.pop(), o));
    o.parking.get_future().wait();
    h.abort();
    EXPECT_EQ(o.done.get_future().get(), "aborted");
  }
  ASSERT_EQ(tx.try_push(1), Push::queued);
  {  // a sender parked on the full queue
    Outcome o;
    auto h = runtime::spawn(park_once(tx.push(2), o));
    o.parking.get_future().wait();
    h.abort();
    EXPECT_EQ(o.done.get_future().get(), "aborted");
  }
  // The aborted waiters left nothing behind: the item is there, a new push and pop work.
  EXPECT_EQ(runtime::block_on(rx.pop()), 1);
  EXPECT_TRUE(runtime::block_on(tx.push(3)));
  EXPECT_EQ(runtime::block_on(rx.pop()), 3);
}

// Holds the whole queue (nothing outside may outlive the runtime's executors it keeps).
runtime::Task<void> hold_while_parked(Sender<int> tx, Receiver<int> rx, std::shared_ptr<int> held,
                                      std::promise<void>& parking) {
  EXPECT_TRUE(tx && held);
  parking.set_value();
  (void)co_await rx.pop();
}

TEST(RelayQueue, StoppingTheRuntimeFreesAParkedCoroutine) {
  auto [tx, rx] = make_queue<int>(1);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::promise<void> parking;
  runtime::spawn(hold_while_parked(std::move(tx), std::move(rx), std::move(held), parking));
  parking.get_future().wait();
  runtime::stop();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quilm::relay
