#pragma once
// The time one file may lose in a run to answers that fail, stall, trickle or ask to wait.
// Every attempt and every pause of the file spend it, whichever worker makes them and however
// often the file is tried again, so a file that the service never serves fails within a bound
// that does not grow with its size.

#include <atomic>
#include <cstdint>

namespace nuv::engine {

class FileClock {
 public:
  explicit FileClock(double limit_seconds);
  FileClock(const FileClock&) = delete;
  FileClock& operator=(const FileClock&) = delete;

  double limit() const { return limit_; }
  double lost() const { return static_cast<double>(lost_us_.load()) / 1e6; }
  double left() const { return limit_ - lost(); }
  // Safe from several threads, and from several processes when the clock lies in shared memory.
  void lose(double seconds);
  // Whether a pause of this many seconds still fits.
  bool allows(double seconds) const { return seconds <= left(); }
  bool spent() const { return left() <= 0; }

 private:
  double limit_;
  std::atomic<std::int64_t> lost_us_{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// FILE_TIME_STALL_LIMITS times the stall limit of every request (so the stall knob of the
// tests shortens it too).
double file_time_limit_seconds();

// What an attempt that ended short of its range cost the file: its time beyond what the bytes
// it delivered are worth at PROGRESS_BYTES_PER_SECOND. A fast answer cut short costs nothing,
// a stall or a trickle nearly all of its time.
double attempt_cost(double seconds, std::int64_t delivered);

}  // namespace nuv::engine
