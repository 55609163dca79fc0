#pragma once
// A fixed set of worker threads running queued tasks. Results come back through the
// std::future of each task, or through a CompletionQueue in order of completion.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuv {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  // Cancels queued tasks and joins; running tasks finish first.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`; its result or exception arrives through the future. A task cancelled before
  // it started makes the future throw std::future_error (broken_promise). Submitting after
  // cancel() gives such a future at once.
  template <class F>
  auto submit(F task) -> std::future<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    auto packaged = std::make_shared<std::packaged_task<Result()>>(std::move(task));
    auto future = packaged->get_future();
    enqueue([packaged] { (*packaged)(); });
    return future;
  }

  // Drops every task not yet started and refuses new ones; running tasks go on to their end.
  void cancel();
  std::size_t size() const { return threads_.size(); }

 private:
  void enqueue(std::function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Results pushed by tasks as they finish, taken by the caller in that order.
template <class T>
class CompletionQueue {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }
  // Waits for the next result. `poll` runs about every `tick` while waiting (pass
  // check_interrupt so that Ctrl-C ends the wait by throwing).
  T pop(const std::function<void()>& poll = {},
        std::chrono::milliseconds tick = std::chrono::milliseconds(100)) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!items_.empty()) {
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
      }
      if (poll) {
        lock.unlock();
        poll();
        lock.lock();
        if (!items_.empty()) continue;
        ready_.wait_for(lock, tick);
      } else {
        ready_.wait(lock);
      }
    }
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

}  // namespace nuv
