#include "engine/file_clock.h"

#include <algorithm>
#include <cmath>

#include "engine/const.h"
#include "net/http.h"

namespace nuv::engine {

FileClock::FileClock(double limit_seconds) : limit_(std::max(0.0, limit_seconds)) {}

void FileClock::lose(double seconds) {
  if (!(seconds > 0)) return;
  lost_us_.fetch_add(static_cast<std::int64_t>(std::ceil(std::min(seconds, 1e9) * 1e6)));
}

double file_time_limit_seconds() {
  return static_cast<double>(FILE_TIME_STALL_LIMITS) * static_cast<double>(net::stall_limit_seconds());
}

double attempt_cost(double seconds, std::int64_t delivered) {
  const double worth = static_cast<double>(std::max<std::int64_t>(delivered, 0)) / PROGRESS_BYTES_PER_SECOND;
  return std::max(0.0, seconds - worth);
}

}  // namespace nuv::engine
