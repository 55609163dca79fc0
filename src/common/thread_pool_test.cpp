/*
 * Drives the thread pool and the completion queue through fixed interleavings: a promise holds a
 * task at a known point, so the test and not the scheduler decides what has finished. Futures must
 * carry both values and exceptions out of the pool, and cancelled work must surface as a broken
 * promise. The queue must hand over results in the order they are pushed.
 */
#include "common/thread_pool.h"
#include "common/errors.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <vector>

namespace nuv {
namespace {

TEST(ThreadPool, FuturesCarryResultsAndFailures) {
  ThreadPool pool(3);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 20; ++i) results.push_back(pool.submit([i] { return i * i; }));
  auto failing = pool.submit([]() -> int { throw TransferError(FailureKind::transport, "part 7 failed"); });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), i * i);
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ThreadPool, CancelDropsQueuedWorkButFinishesRunningWork) {
  // A single thread is essential: with a second one, the queued task could start before cancel()
  // and raise ran.
  ThreadPool pool(1);
  std::promise<void> release;
  std::promise<void> started;
  auto running = pool.submit([&, gate = release.get_future().share()] {
    started.set_value();
    gate.wait();
    return 1;
  });
  started.get_future().wait();  // the only thread is busy now
  int ran = 0;
  auto queued = pool.submit([&] { return ++ran; });
  pool.cancel();
  auto late = pool.submit([&] { return ++ran; });
  release.set_value();

  EXPECT_EQ(running.get(), 1);
  // Work queued before cancel() and work submitted after it must fail the same way.
  for (auto* f : {&queued, &late}) {
    try {
      f->get();
      ADD_FAILURE() << "a cancelled task ran";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
  EXPECT_EQ(ran, 0);
}

TEST(CompletionQueue, ResultsArriveAsTasksFinish) {
  ThreadPool pool(2);
  CompletionQueue<int> done;
  std::promise<void> second_may_finish;
  pool.submit([&, gate = second_may_finish.get_future().share()] {
    gate.wait();
    done.push(2);
  });
  pool.submit([&] { done.push(1); });
  EXPECT_EQ(done.pop(), 1);  // the second task has not finished yet
  second_may_finish.set_value();
  int polls = 0;
  // How often the callback runs depends on timing, so the test checks the popped value and leaves
  // polls alone.
  EXPECT_EQ(done.pop([&] { ++polls; }, std::chrono::milliseconds(1)), 2);
  EXPECT_FALSE(done.try_pop());
}

TEST(CompletionQueue, PollCanEndTheWait) {
  CompletionQueue<int> never;
  struct Stop {};
  EXPECT_THROW(never.pop([] { throw Stop{}; }, std::chrono::milliseconds(1)), Stop);
}

}  // namespace
}  // namespace nuv
