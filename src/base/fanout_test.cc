#include "base/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velnor {
namespace {

std::shared_ptr<const int> Item(int v) { return std::make_shared<const int>(v); }

TEST(FanOutTest, BoundedQueuesDropWhatDoesNotFit) {
  FanOut<int> f;
  f.Publish(Item(0));  // nobody listens: gone
  auto silent = f.Subscribe(16);
  auto reader = f.Subscribe(16);
  EXPECT_EQ(f.SubscriberCount(), 2u);
  std::vector<int> read;
  for (int i = 1; i <= 40; i++) {
    f.Publish(Item(i));
    while (auto e = reader.queue()->TryPop()) read.push_back(*e);
  }
  // The silent subscriber keeps the first 16 and misses the rest; the
  // reader got its own copy of every one.
  ASSERT_EQ(silent.queue()->Size(), 16u);
  for (int i = 1; i <= 16; i++) EXPECT_EQ(*silent.queue()->TryPop(), i);
  EXPECT_EQ(read.size(), 40u);
  EXPECT_EQ(read.front(), 1);
  f.Publish(Item(41));  // room again
  EXPECT_EQ(*silent.queue()->TryPop(), 41);

  auto q = silent.queue();
  silent.Unsubscribe();
  silent.Unsubscribe();  // harmless
  EXPECT_TRUE(q->Closed());
  f.Publish(Item(42));
  EXPECT_EQ(q->TryPop(), nullptr);
  EXPECT_EQ(f.SubscriberCount(), 1u);
}

TEST(FanOutTest, ReadyCallbacksRunOnceOutsideTheLocks) {
  FanOut<int> f;
  auto sub = f.Subscribe(2);
  std::atomic<int> woken{0};
  Registration reg = sub.queue()->OnReady([&] {
    woken++;
    // A callback may read the queue and publish again.
    f.Publish(Item(2));
  });
  EXPECT_EQ(woken.load(), 0);
  f.Publish(Item(1));
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(sub.queue()->Size(), 2u);
  // Already ready: runs at once.
  sub.queue()->OnReady([&] { woken++; }).Release();
  EXPECT_EQ(woken.load(), 2);
  // A cancelled wait never runs; the close wakes a waiting one.
  while (sub.queue()->TryPop()) {
  }
  Registration cancelled = sub.queue()->OnReady([&] { woken += 100; });
  EXPECT_TRUE(cancelled.Cancel());
  Registration closing = sub.queue()->OnReady([&] { woken++; });
  sub.Unsubscribe();
  EXPECT_EQ(woken.load(), 3);
}

// The per-item callback runs after each item queued (not for one that did
// not fit) and at the close, until cancelled; one registered later
// replaces it. TakeUpTo takes the oldest first and tells of the close.
TEST(FanOutTest, EachItemCallbackAndTakeUpTo) {
  FanOut<int> f;
  auto sub = f.Subscribe(4);
  auto q = sub.queue();
  std::vector<int> read;
  int calls = 0;
  bool take = true;
  Registration each = q->OnEachItem([&] {
    calls++;
    if (!take) return;
    std::vector<std::shared_ptr<const int>> got;
    EXPECT_FALSE(q->TakeUpTo(8, got));
    for (const auto& g : got) read.push_back(*g);
  });
  for (int i = 1; i <= 40; i++) f.Publish(Item(i));
  EXPECT_EQ(calls, 40);
  ASSERT_EQ(read.size(), 40u);
  for (int i = 0; i < 40; i++) EXPECT_EQ(read[i], i + 1);

  // A reader that does not take: the queue fills, and what does not fit
  // wakes nobody.
  take = false;
  for (int i = 41; i <= 50; i++) f.Publish(Item(i));
  EXPECT_EQ(calls, 44);
  std::vector<std::shared_ptr<const int>> got;
  EXPECT_FALSE(q->TakeUpTo(3, got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[0], 41);
  EXPECT_EQ(*got[2], 43);

  // A later registration replaces the first, whose cancel then finds
  // nothing to remove.
  int later = 0;
  Registration second = q->OnEachItem([&] { later++; });
  f.Publish(Item(51));
  EXPECT_EQ(calls, 44);
  EXPECT_EQ(later, 1);
  EXPECT_FALSE(each.Cancel());
  // The close runs it once more; the items left stay takeable.
  sub.Unsubscribe();
  EXPECT_EQ(later, 2);
  got.clear();
  EXPECT_TRUE(q->TakeUpTo(10, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0], 44);
  EXPECT_EQ(*got[1], 51);
  // Cancelled, it runs no more.
  auto other = f.Subscribe(4);
  Registration gone = other.queue()->OnEachItem([&] { later += 100; });
  EXPECT_TRUE(gone.Cancel());
  f.Publish(Item(52));
  EXPECT_EQ(later, 2);
}

TEST(FanOutTest, ConcurrentPublishersAndSubscribers) {
  FanOut<int> f;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      while (!stop) {
        auto s = f.Subscribe(16);
        while (s.queue()->TryPop()) {
        }
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; i++) f.Publish(Item(t * 100000 + i));
    });
  }
  for (size_t i = 1; i < threads.size(); i += 2) threads[i].join();
  stop = true;
  for (size_t i = 0; i < threads.size(); i += 2) threads[i].join();
  EXPECT_EQ(f.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace velnor
