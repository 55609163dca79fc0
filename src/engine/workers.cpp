#include "engine/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/errors.h"
#include "common/unique_fd.h"
#include "common/interrupt.h"
#include "common/portability.h"
#include "log/log.h"

namespace nuv::engine {
namespace {

log::Logger& logger() { return log::get_logger("segment"); }

enum RecordKind : std::int32_t { CHUNK = 0, TASK_DONE = 1, TASK_ADDED = 2 };

// One item on the completion pipe; well below PIPE_BUF, so each write is atomic.
struct Record {
  std::int32_t kind;
  std::int32_t has_digest;
  std::int64_t begin;
  std::int64_t end;
  char digest[32];  // XXH3-128 in hexadecimal
};
static_assert(sizeof(Record) <= PIPE_BUF);

// Workers that can hand over part of their segment; any beyond keep theirs whole.
constexpr int MAX_SLOTS = 256;

// The range a worker is fetching: it has claimed the bytes before `pos` (received, about to
// be written), and stops at `end`, which a worker out of work may move down to take the rest.
// Its rate: `claimed` bytes since `since_ns` on the current range, and the rate measured on
// the range before (below 0: none), so a worker that just moved on is not taken for idle.
// `failed`: attempts at the range that delivered no byte, which a worker taking over part of
// it inherits, so a range failing everywhere is never given a fresh budget.
struct Slot {
  std::int64_t pos = 0;
  std::int64_t end = 0;
  std::int64_t since_ns = 0;
  std::int64_t claimed = 0;
  double last_rate = -1;
  std::int32_t failed = 0;
};

// Shorter measurements say more of the request's start than of the connection's rate.
constexpr double RATE_MIN_SECONDS = 0.1;

// Monotonic and system-wide, so worker processes and threads compare their times.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<double> slot_rate(const Slot& s, std::int64_t now_ns) {
  const double seconds = static_cast<double>(now_ns - s.since_ns) / 1e9;
  if (s.since_ns > 0 && seconds >= RATE_MIN_SECONDS) return static_cast<double>(s.claimed) / seconds;
  if (s.last_rate >= 0) return s.last_rate;
  return std::nullopt;
}

// Lives in a shared anonymous mapping, so forked workers and the coordinator see one copy.
struct Control {
  explicit Control(double time_left) : clock(time_left) {}
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int32_t> stop{0};
  pthread_mutex_t lock;  // process-shared, guards the slots
  Slot slots[MAX_SLOTS];
  // What is left of the file's time when the workers start, and the workers sharing it.
  FileClock clock;
  std::atomic<std::int32_t> share{1};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

class SharedControl {
 public:
  explicit SharedControl(double time_left) {
    void* p = ::mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw LocalIoError(std::string("Unable to create worker queues: ") + std::strerror(errno));
    control_ = new (p) Control(time_left);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // A worker killed while holding it must not freeze the others.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&control_->lock, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SharedControl() {
    pthread_mutex_destroy(&control_->lock);
    control_->~Control();
    ::munmap(control_, sizeof(Control));
  }
  SharedControl(const SharedControl&) = delete;
  SharedControl& operator=(const SharedControl&) = delete;
  Control* operator->() const { return control_; }

 private:
  Control* control_;
};

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw LocalIoError(std::string("Unable to create worker queues: ") + std::strerror(errno));
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
  int read_fd() const { return read_.get(); }
  int write_fd() const { return write_.get(); }
  void close_read() { read_.reset(); }
  void close_write() { write_.reset(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

class SlotLock {
 public:
  explicit SlotLock(Control& control) : mutex_(&control.lock) {
    if (pthread_mutex_lock(mutex_) == EOWNERDEAD) pthread_mutex_consistent(mutex_);
  }
  ~SlotLock() { pthread_mutex_unlock(mutex_); }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

void start_range(Slot& s, const ByteRange& range, std::int32_t failed) {
  s.pos = range.begin;
  s.end = range.end;
  s.since_ns = monotonic_ns();
  s.claimed = 0;
  s.failed = failed;
}

class PipeQueue : public CompletionQueue {
 public:
  // `slot`: this worker's place in the shared table (-1: none). `parent`: the coordinator's
  // process id when the worker is a child process, else 0.
  PipeQueue(int fd, const SharedControl& control, int slot, pid_t parent = 0)
      : fd_(fd), control_(control), slot_(slot < MAX_SLOTS ? slot : -1), parent_(parent) {}

  std::int64_t claim(std::int64_t from, std::int64_t wanted) override {
    if (slot_ < 0) return wanted;
    SlotLock lock(*control_.operator->());
    Slot& s = control_->slots[slot_];
    // A new attempt after a failed one starts again from its first unwritten byte.
    s.pos = from;
    const std::int64_t allowed = std::clamp<std::int64_t>(s.end - from, 0, wanted);
    s.pos += allowed;
    s.claimed += allowed;
    return allowed;
  }
  std::int64_t segment_end(std::int64_t end) override {
    if (slot_ < 0) return end;
    SlotLock lock(*control_.operator->());
    return std::min(end, control_->slots[slot_].end);
  }
  // This worker now fetches `range`, a queued segment with a budget of its own.
  void assign(const ByteRange& range) {
    failed_ = 0;
    if (slot_ < 0) return;
    SlotLock lock(*control_.operator->());
    start_range(control_->slots[slot_], range, 0);
  }
  int failed_attempts() const override {
    if (slot_ < 0) return failed_;
    SlotLock lock(*control_.operator->());
    return control_->slots[slot_].failed;
  }
  void note_failed_attempt() override {
    if (slot_ < 0) {
      ++failed_;
      return;
    }
    SlotLock lock(*control_.operator->());
    ++control_->slots[slot_].failed;
  }
  bool may_lose(double seconds) const override {
    return !control_->clock.spent() && control_->clock.allows(seconds / share());
  }
  void lose(double seconds) override { control_->clock.lose(seconds / share()); }
  // Nothing of this worker's range is left to take over. True when every byte of it was
  // claimed, false when the range ended unfinished (its retries ran out).
  bool release() {
    if (slot_ < 0) return true;
    SlotLock lock(*control_.operator->());
    Slot& s = control_->slots[slot_];
    const bool whole = s.pos >= s.end;
    s.pos = s.end;
    if (auto rate = slot_rate(s, monotonic_ns())) s.last_rate = *rate;
    s.since_ns = 0;
    return whole;
  }
  // Takes over the tail of a busy worker's range as plan_take_over says; the busy worker then
  // stops where it begins. The coordinator hears of the extra task before the busy one can
  // finish its shortened range.
  std::optional<ByteRange> take_over(std::int64_t min_piece, double settled = 0) {
    if (slot_ < 0) return std::nullopt;
    SlotLock lock(*control_.operator->());
    const std::int64_t now = monotonic_ns();
    std::vector<BusyRange> busy;
    std::vector<int> index;
    for (int i = 0; i < MAX_SLOTS; ++i) {
      const Slot& s = control_->slots[i];
      if (i == slot_ || s.end <= s.pos) continue;
      const double seconds = s.since_ns > 0 ? static_cast<double>(now - s.since_ns) / 1e9 : 0;
      busy.push_back(BusyRange{s.pos, s.end, slot_rate(s, now), seconds});
      index.push_back(i);
    }
    const auto plan = plan_take_over(busy, slot_rate(control_->slots[slot_], now), min_piece, settled);
    if (!plan) return std::nullopt;
    Slot& victim = control_->slots[index[plan->victim]];
    const ByteRange taken{plan->split, victim.end, std::nullopt};
    victim.end = plan->split;
    // A range that has brought nothing for a while may be held by an attempt that the take-over
    // now ends before it could count: it counts here, so handing a stalled range back and
    // forth spends its budget too.
    const bool idle_attempt = victim.claimed == 0 && static_cast<double>(now - victim.since_ns) / 1e9 >= RATE_MIN_SECONDS;
    start_range(control_->slots[slot_], taken, victim.failed + (idle_attempt ? 1 : 0));
    Record r{};
    r.kind = TASK_ADDED;
    put(r);
    return taken;
  }
  // Another worker still has bytes of its range to come.
  bool others_busy() const {
    if (slot_ < 0) return false;
    SlotLock lock(*control_.operator->());
    for (int i = 0; i < MAX_SLOTS; ++i)
      if (i != slot_ && control_->slots[i].end > control_->slots[i].pos) return true;
    return false;
  }
  void note_round_trip(double seconds) override {
    if (seconds > 0 && (!round_trip_ || seconds < *round_trip_)) round_trip_ = seconds;
  }
  std::optional<double> round_trip() const { return round_trip_; }
  // The rate this worker measured on its last range.
  std::optional<double> last_rate() const {
    if (slot_ < 0) return std::nullopt;
    SlotLock lock(*control_.operator->());
    const double rate = control_->slots[slot_].last_rate;
    return rate > 0 ? std::optional<double>(rate) : std::nullopt;
  }
  int workers() const { return std::max<std::int32_t>(1, control_->share.load()); }
  void put_chunk(const ByteRange& chunk) override {
    Record r{};
    r.begin = chunk.begin;
    r.end = chunk.end;
    if (chunk.digest && chunk.digest->size() == sizeof r.digest) {
      r.has_digest = 1;
      std::memcpy(r.digest, chunk.digest->data(), sizeof r.digest);
    }
    put(r);
  }
  void put_task_done() override {
    Record r{};
    r.kind = TASK_DONE;
    put(r);
  }
  // Also true once the coordinator is gone (where the system has no parent-death signal).
  bool stopping() const override {
    return control_->stop.load() != 0 || (parent_ != 0 && ::getppid() != parent_);
  }

 private:
  void put(const Record& r) {
    for (;;) {
      ssize_t n = ::write(fd_, &r, sizeof r);
      if (n == static_cast<ssize_t>(sizeof r)) return;
      if (n < 0 && errno == EINTR) continue;
      throw LocalIoError(std::string("Unable to report to the coordinator: ") + std::strerror(errno));
    }
  }
  double share() const { return std::max<std::int32_t>(1, control_->share.load()); }
  int fd_;
  const SharedControl& control_;
  int slot_;
  pid_t parent_;
  int failed_ = 0;  // without a slot
  std::optional<double> round_trip_;  // the shortest seen: the least the server added to it
};

// Takes the next queued segments, as many as segments_per_request says, as one range; the
// count of segments taken goes to `count`.
std::optional<ByteRange> take_queued(const std::vector<ByteRange>& segments, const SharedControl& control,
                                     const PipeQueue& queue, std::int64_t& count) {
  const auto rate = queue.last_rate();
  const auto round_trip = queue.round_trip();
  std::int64_t i = control->next.load();
  for (;;) {
    if (i >= static_cast<std::int64_t>(segments.size())) return std::nullopt;
    const auto k = static_cast<std::int64_t>(
        segments_per_request(segments, static_cast<size_t>(i), rate, round_trip, queue.workers()));
    if (control->next.compare_exchange_weak(i, i + k)) {
      count = k;
      const ByteRange& first = segments[static_cast<size_t>(i)];
      return ByteRange{first.begin, segments[static_cast<size_t>(i + k - 1)].end, std::nullopt};
    }
  }
}

void run_worker(const std::vector<ByteRange>& segments, const SharedControl& control,
                const WorkerPool::Job& job, PipeQueue& queue) {
  // A worker whose own range failed does not take on more: the server is failing it, and a
  // fresh range would only draw out the end of the download.
  bool may_take_over = true;
  for (;;) {
    if (queue.stopping() || interrupt_requested()) break;
    std::int64_t tasks = 1;  // queued segments this range stands for
    std::optional<ByteRange> work = take_queued(segments, control, queue, tasks);
    if (work) {
      queue.assign(*work);
    } else {
      // No queued segment left: help the slowest instead of idling until it ends.
      if (may_take_over) work = queue.take_over(MIN_TAKEOVER_BYTES);
      // Nothing worth taking yet: a connection that turns slow near the end would hold the
      // whole download back, so look again until the last range is done.
      while (!work && may_take_over && queue.others_busy() && !queue.stopping() && !interrupt_requested()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(TAKE_OVER_LOOK_SECONDS));
        work = queue.take_over(MIN_TAKEOVER_BYTES, TAKE_OVER_SETTLED_SECONDS);
      }
      if (!work) break;
      NUV_DEBUG(logger(), "Taking over " + work->to_string() + " from a busy worker");
    }
    if (!queue.may_lose(0)) {
      // The file's time is spent: the rest of its work is only counted off, since asking would
      // wait out one more failing answer for every segment left, however many there are.
      for (std::int64_t t = 0; t < tasks; ++t) queue.put_task_done();
      queue.release();
      may_take_over = false;
      continue;
    }
    try {
      job(*work, queue);
      for (std::int64_t t = 0; t < tasks; ++t) queue.put_task_done();
    } catch (const std::exception& e) {
      for (std::int64_t t = 0; t < tasks; ++t) queue.put_task_done();
      NUV_ERROR(logger(), std::string("Download aborted: ") + e.what());
    }
    if (!queue.release()) may_take_over = false;
  }
  NUV_DEBUG(logger(), "Producer returned with no more work");
}

class PoolBase : public WorkerPool {
 public:
  PoolBase(std::vector<ByteRange> segments, double time_left)
      : segments_(std::move(segments)), control_(time_left) {}

  double time_lost() const override { return control_->clock.lost(); }

  std::optional<CompletionItem> next_within(int timeout_ms) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    bool looked = false;  // the channel was read at least once, so time-out 0 still takes what waits
    for (;;) {
      if (auto item = take_buffered()) return item;
      check_interrupt();
      // A short poll so that Ctrl-C is noticed even when the signal went to another thread.
      int wait = 200;
      if (timeout_ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 && looked) return std::nullopt;
        wait = static_cast<int>(std::clamp<long long>(left, 0, wait));
      }
      looked = true;
      pollfd pfd{pipe_.read_fd(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, wait);
      if (ready < 0 && errno != EINTR)
        throw LocalIoError(std::string("Unable to read worker reports: ") + std::strerror(errno));
      if (ready <= 0) {
        if (running() == 0 && !readable()) throw ended_early();
        continue;
      }
      ssize_t n = ::read(pipe_.read_fd(), buffer_ + buffered_, sizeof buffer_ - buffered_);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw LocalIoError(std::string("Unable to read worker reports: ") + std::strerror(errno));
      }
      if (n == 0) throw ended_early();
      buffered_ += static_cast<size_t>(n);
    }
  }

 protected:
  static TransferError ended_early() {
    return TransferError(FailureKind::incomplete, "The download workers ended before reporting all their work.");
  }
  bool readable() {
    pollfd pfd{pipe_.read_fd(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
  }
  std::optional<CompletionItem> take_buffered() {
    if (buffered_ < sizeof(Record)) return std::nullopt;
    Record r;
    std::memcpy(&r, buffer_, sizeof r);
    buffered_ -= sizeof r;
    std::memmove(buffer_, buffer_ + sizeof r, buffered_);
    CompletionItem item;
    item.task_done = r.kind == TASK_DONE;
    item.task_added = r.kind == TASK_ADDED;
    item.chunk.begin = r.begin;
    item.chunk.end = r.end;
    if (r.has_digest) item.chunk.digest = std::string(r.digest, sizeof r.digest);
    return item;
  }
  // Takes reports while waiting for the workers to end, so none blocks on a full pipe; each
  // goes to `on_item` when given.
  void drain(int timeout_ms, const ItemSink& on_item) {
    pollfd pfd{pipe_.read_fd(), POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) > 0) {
      ssize_t n = ::read(pipe_.read_fd(), buffer_ + buffered_, sizeof buffer_ - buffered_);
      if (n > 0) buffered_ += static_cast<size_t>(n);
    }
    while (auto item = take_buffered())
      if (on_item) on_item(*item);
  }
  // What is left in the pipe once every worker has ended.
  void drain_rest(const ItemSink& on_item) {
    while (readable()) {
      ssize_t n = ::read(pipe_.read_fd(), buffer_ + buffered_, sizeof buffer_ - buffered_);
      if (n <= 0) break;
      buffered_ += static_cast<size_t>(n);
      while (auto item = take_buffered())
        if (on_item) on_item(*item);
    }
  }

  std::vector<ByteRange> segments_;
  SharedControl control_;
  Pipe pipe_;
  char buffer_[sizeof(Record) * 64];
  size_t buffered_ = 0;
};

class ThreadWorkers : public PoolBase {
 public:
  using PoolBase::PoolBase;
  ~ThreadWorkers() override { finish(true); }

  void start(int n, Job job) override {
    control_->share.store(std::max(1, n));
    job_ = std::move(job);
    for (int i = 0; i < n; ++i) queues_.push_back(std::make_unique<PipeQueue>(pipe_.write_fd(), control_, i));
    for (int i = 0; i < n; ++i) {
      ++running_;
      threads_.emplace_back([this, i] {
        try {
          run_worker(segments_, control_, job_, *queues_[static_cast<size_t>(i)]);
        } catch (...) {
        }
        --running_;
      });
    }
  }

  void finish(bool abort, const ItemSink& on_item = {}) override {
    if (abort) control_->stop.store(1);
    while (running_.load() > 0) drain(100, on_item);
    for (auto& t : threads_) t.join();
    threads_.clear();
    drain_rest(on_item);
  }

  int running() const override { return running_.load(); }

 private:
  Job job_;
  std::vector<std::unique_ptr<PipeQueue>> queues_;
  std::vector<std::thread> threads_;
  std::atomic<int> running_{0};
};

class ProcessWorkers : public PoolBase {
 public:
  using PoolBase::PoolBase;
  ~ProcessWorkers() override { finish(true); }

  void start(int n, Job job) override {
    control_->share.store(std::max(1, n));
    pid_t parent = ::getpid();
    // Nothing buffered may be written twice, once by each process.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid < 0) {
        int err = errno;
        finish(true);
        throw LocalIoError(std::string("Unable to start a download worker: ") + std::strerror(err));
      }
      if (pid == 0) {
        // A worker never outlives the coordinator, even one killed without warning.
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        if (::getppid() != parent) ::_exit(1);
        int status = 0;
        try {
          pipe_.close_read();
          PipeQueue queue(pipe_.write_fd(), control_, i, parent);
          run_worker(segments_, control_, job, queue);
        } catch (...) {
          status = 1;
        }
        std::cout.flush();
        std::fflush(nullptr);
        ::_exit(status);
      }
      children_.push_back(pid);
    }
    // Only the workers write; once all have ended the coordinator reads end-of-file.
    pipe_.close_write();
  }

  void finish(bool abort, const ItemSink& on_item = {}) override {
    if (abort) control_->stop.store(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(abort ? 10 : 3600 * 24);
    while (!children_.empty()) {
      reap();
      if (children_.empty()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
        children_.clear();
        break;
      }
      drain(100, on_item);
    }
    drain_rest(on_item);
  }

  int running() const override {
    const_cast<ProcessWorkers*>(this)->reap();
    return static_cast<int>(children_.size());
  }

 private:
  void reap() {
    for (auto it = children_.begin(); it != children_.end();) {
      pid_t r = ::waitpid(*it, nullptr, WNOHANG);
      if (r == *it || (r < 0 && errno == ECHILD)) it = children_.erase(it);
      else ++it;
    }
  }
  std::vector<pid_t> children_;
};

}  // namespace

std::optional<TakeOverPlan> plan_take_over(const std::vector<BusyRange>& busy, std::optional<double> own_rate,
                                           std::int64_t min_piece, double settled) {
  if (busy.empty()) return std::nullopt;
  // A request that has brought nothing yet may only be waiting for its first byte, a round trip
  // or more on a long link (and longer on a new connection): it counts as stalled, and is taken
  // whole, only after TAKE_OVER_STALLED_SECONDS. Taken sooner, its taker would wait the same.
  auto stalled = [](const BusyRange& b) { return b.rate && *b.rate == 0; };
  auto eligible = [&](const BusyRange& b) {
    if (stalled(b)) return b.seconds >= TAKE_OVER_STALLED_SECONDS;
    return settled <= 0 || (b.seconds >= settled && b.rate);
  };
  std::vector<double> rates;
  for (const auto& b : busy)
    if (b.rate) rates.push_back(*b.rate);
  if (own_rate) rates.push_back(*own_rate);
  if (rates.empty()) {
    if (settled > 0) return std::nullopt;
    // Nothing measured yet: the second half of the largest range, on a chunk boundary where
    // one fits.
    size_t victim = 0;
    for (size_t i = 1; i < busy.size(); ++i)
      if (busy[i].end - busy[i].pos > busy[victim].end - busy[victim].pos) victim = i;
    const BusyRange& b = busy[victim];
    const std::int64_t left = b.end - b.pos;
    if (left < 2 * min_piece) return std::nullopt;
    std::int64_t mid = (b.pos + left / 2) / min_piece * min_piece;
    if (mid <= b.pos) mid = b.pos + left / 2;
    return TakeOverPlan{victim, mid};
  }
  std::sort(rates.begin(), rates.end());
  const size_t n = rates.size();
  const double median = n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
  // Seconds each busy range still needs; a stalled one needs for ever.
  auto seconds_left = [&](const BusyRange& b) {
    const double rate = b.rate.value_or(median);
    return rate > 0 ? static_cast<double>(b.end - b.pos) / rate : std::numeric_limits<double>::infinity();
  };
  std::optional<size_t> found;
  for (size_t i = 0; i < busy.size(); ++i) {
    if (!eligible(busy[i])) continue;
    if (!found) {
      found = i;
      continue;
    }
    const double a = seconds_left(busy[i]), v = seconds_left(busy[*found]);
    if (a > v || (a == v && busy[i].end - busy[i].pos > busy[*found].end - busy[*found].pos)) found = i;
  }
  if (!found) return std::nullopt;
  const size_t victim = *found;
  const BusyRange& b = busy[victim];
  const double victim_rate = b.rate.value_or(median);
  const double own = own_rate.value_or(median);
  if (own > 0)
    min_piece = std::min(min_piece, std::max(MIN_TAKEOVER_FLOOR_BYTES, static_cast<std::int64_t>(own * TAKE_OVER_PIECE_SECONDS)));
  std::int64_t split = b.pos;
  // Looking again, a range is only ever split: a request just past its start-up can look far
  // slower than it is, and taking all of it would start the same start-up anew.
  if (victim_rate > 0 && (victim_rate >= median / 10 || settled > 0)) {
    split = b.pos + static_cast<std::int64_t>(static_cast<double>(b.end - b.pos) * victim_rate / (victim_rate + own));
    const auto piece = std::max(min_piece, static_cast<std::int64_t>(own * TAKE_OVER_PIECE_SECONDS));
    split = std::max(split, b.end - piece);
  }
  if (b.end - split < min_piece) return std::nullopt;
  if (settled > 0 && victim_rate > 0) {
    // It pays only when the range then ends sooner by more than a new request's start-up.
    const double alone = static_cast<double>(b.end - b.pos) / victim_rate;
    const double shared = std::max(static_cast<double>(split - b.pos) / victim_rate,
                                   own > 0 ? static_cast<double>(b.end - split) / own : alone);
    if (alone - shared < settled) return std::nullopt;
  }
  return TakeOverPlan{victim, split};
}

size_t segments_per_request(const std::vector<ByteRange>& segments, size_t first, std::optional<double> rate,
                            std::optional<double> round_trip, int workers) {
  if (first >= segments.size() || !rate || !round_trip || *rate <= 0 || *round_trip <= 0) return 1;
  std::int64_t queued = 0;
  for (size_t i = first; i < segments.size(); ++i) queued += segments[i].length();
  const double wanted = std::min({*rate * *round_trip * REQUEST_ROUND_TRIPS, static_cast<double>(MAX_REQUEST_BYTES),
                                  static_cast<double>(queued) / std::max(1, workers)});
  size_t k = 1;
  std::int64_t length = segments[first].length();
  while (first + k < segments.size() && static_cast<double>(length) < wanted &&
         segments[first + k].begin == segments[first + k - 1].end &&
         static_cast<double>(length + segments[first + k].length()) <= wanted) {
    length += segments[first + k].length();
    ++k;
  }
  return k;
}

WorkerKind resolve_worker_kind(WorkerKind kind) {
  if (kind != WorkerKind::AUTO) return kind;
  return OS_WINDOWS || OS_OSX ? WorkerKind::THREADS : WorkerKind::PROCESSES;
}

std::unique_ptr<WorkerPool> WorkerPool::create(WorkerKind kind, std::vector<ByteRange> segments, double time_left) {
  if (resolve_worker_kind(kind) == WorkerKind::THREADS)
    return std::make_unique<ThreadWorkers>(std::move(segments), time_left);
  return std::make_unique<ProcessWorkers>(std::move(segments), time_left);
}

}  // namespace nuv::engine
