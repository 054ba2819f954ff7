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
