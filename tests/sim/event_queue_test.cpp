// The event queue on its own: the order events run in (time, then scheduling order) with
// cancellations in between, stale ids, owners, and what the callables it holds capture.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "sim/clock.h"

namespace {

using sim::Cycles;
using sim::EventQueue;

// Runs every event left, earliest first.
void drain(EventQueue &q) {
  Cycles at;
  EventQueue::Fn fn;
  while (q.pop(at, fn)) fn();
}

// A random mix of schedules (times drawn from a few values, so that many are equal),
// cancellations of pending and of already-run events, and pops, checked step by step against
// a plain list searched for its earliest (time, sequence).
TEST(EventQueue, RunsByTimeThenSchedulingOrderThroughCancellations) {
  struct Ref {
    Cycles at;
    uint64_t seq;
    int label;
    EventQueue::Id id;
  };
  EventQueue q;
  std::vector<Ref> ref;
  std::vector<EventQueue::Id> ran_ids;
  int last = -1;
  uint64_t seq = 0;
  uint32_t rng = 12345;
  auto next = [&] { return rng = rng * 1664525u + 1013904223u, rng >> 8; };
  Cycles now = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t r = next() % 10;
    if (r < 5) {
      const Cycles at = now + next() % 4 * 100;
      const int label = step;
      EventQueue::Id id = q.schedule(at, [&last, label] { last = label; });
      ref.push_back(Ref{at, seq++, label, id});
    } else if (r < 7 && !ref.empty()) {
      const size_t k = next() % ref.size();
      q.cancel(ref[k].id);
      ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (r < 8 && !ran_ids.empty()) {
      q.cancel(ran_ids[next() % ran_ids.size()]);  // already ran: nothing happens
    } else if (!ref.empty()) {
      size_t best = 0;
      for (size_t i = 1; i < ref.size(); ++i)
        if (ref[i].at < ref[best].at || (ref[i].at == ref[best].at && ref[i].seq < ref[best].seq)) best = i;
      ASSERT_EQ(q.next_time(), ref[best].at);
      Cycles at;
      EventQueue::Fn fn;
      ASSERT_TRUE(q.pop(at, fn));
      fn();
      ASSERT_EQ(last, ref[best].label) << "step " << step;
      ASSERT_EQ(at, ref[best].at);
      now = at;
      ran_ids.push_back(ref[best].id);
      ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(best));
    }
    ASSERT_EQ(q.size(), ref.size());
  }
  drain(q);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.next_time(), sim::kNever);
}

TEST(EventQueue, AStaleIdLeavesTheEventThatReusedItsSlotAlone) {
  EventQueue q;
  int runs = 0;
  EventQueue::Id first = q.schedule(10, [&] { ++runs; });
  drain(q);
  EventQueue::Id second = q.schedule(20, [&] { runs += 10; });
  EXPECT_NE(first, second);
  EXPECT_NE(first, 0u);
  q.cancel(first);
  q.cancel(first);
  EXPECT_EQ(q.size(), 1u);
  drain(q);
  EXPECT_EQ(runs, 11);
}

TEST(EventQueue, CancellingAnOwnerKeepsTheOthersInOrder) {
  EventQueue q;
  int a = 0, b = 0;
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) q.schedule(100 - i % 2, [&order, i] { order.push_back(i); }, i % 3 == 0 ? &a : &b);
  q.cancel_owner(&a);  // 0 and 3
  drain(q);
  EXPECT_EQ(order, (std::vector<int>{1, 5, 2, 4}));  // at 99: 1, 5; at 100: 2, 4
}

// A capture is destroyed exactly once whichever way its event ends: run, cancelled, dropped
// with its owner or with the queue; one too large to be held inline goes to the heap.
TEST(EventQueue, CapturesEndOnceWhicheverWayTheirEventEnds) {
  auto token = std::make_shared<int>(0);
  struct Big {
    std::shared_ptr<int> t;
    std::array<char, 200> pad{};
    void operator()() const { ++*t; }
  };
  static_assert(sizeof(Big) > sim::EventFn::kInline);
  {
    EventQueue q;
    int owner = 0;
    const auto keep = [token] { ++*token; };
    q.schedule(1, keep);                               // runs
    EventQueue::Id c = q.schedule(2, keep);            // cancelled
    q.schedule(3, keep, &owner);                       // dropped with its owner
    q.schedule(4, Big{token});                         // on the heap, runs
    EventQueue::Id d = q.schedule(5, Big{token});      // on the heap, cancelled
    q.schedule(6, std::function<void()>(keep));        // a std::function, runs
    q.schedule(7, keep);                               // left in the queue
    EXPECT_EQ(token.use_count(), 9);  // with `token` and `keep`
    q.cancel(c);
    q.cancel(d);
    q.cancel_owner(&owner);
    EXPECT_EQ(token.use_count(), 6);
    Cycles at;
    EventQueue::Fn fn;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(q.pop(at, fn));
      fn();
    }
    fn = nullptr;
    EXPECT_EQ(*token, 3);
    EXPECT_EQ(token.use_count(), 3);  // the one left, and `keep`
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_THROW(sim::EventFn{}(), std::bad_function_call);
}

// run_next runs a callable in its slot: one that schedules past every free slot (the pool
// grows while it runs) still sees its own captures, cancelling its own Id does nothing, and
// one that throws leaves its slot free and the queue in order.
TEST(EventQueue, AnEventRunInItsSlotMayGrowThePoolCancelItselfAndThrow) {
  EventQueue q;
  std::vector<int> order;
  Cycles clock = 0;
  auto start = [&clock](Cycles at) { clock = at; };
  auto token = std::make_shared<int>(7);
  EventQueue::Id self = 0;
  self = q.schedule(10, [&q, &order, &self, token] {
    q.cancel(self);
    for (int i = 0; i < 100; ++i) q.schedule(20 + i % 3, [&order, i] { order.push_back(i); });
    order.push_back(-*token);  // the capture, read after the pool grew
  });
  q.schedule(15, [] { throw 42; });
  EXPECT_FALSE(q.run_next(9, start));
  ASSERT_TRUE(q.run_next(10, start));
  EXPECT_EQ(clock, 10u);
  EXPECT_EQ(order, (std::vector<int>{-7}));
  EXPECT_EQ(token.use_count(), 1);  // ended with its run
  EXPECT_EQ(q.size(), 101u);
  EXPECT_THROW(q.run_next(sim::kNever, start), int);
  EXPECT_EQ(q.size(), 100u);
  EXPECT_EQ(q.next_time(), 20u);
  while (q.run_next(sim::kNever, start)) {
  }
  ASSERT_EQ(order.size(), 101u);
  // At 20 the multiples of 3, then at 21 and 22 the others, each in scheduling order.
  for (size_t k = 2; k < order.size(); ++k) {
    const int a = order[k - 1], b = order[k];
    EXPECT_TRUE(a % 3 < b % 3 || (a % 3 == b % 3 && a < b)) << a << " before " << b;
  }
  EXPECT_TRUE(q.empty());
}

}  // namespace
