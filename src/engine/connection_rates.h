#pragma once
// Whether a worker keeps its connection for the next request. A kept connection skips the
// handshakes and TCP's slow start, which is what counts on a long clean link; on a lossy one a
// connection's window is held down by its losses while a new one starts from a fresh window,
// so there a new connection per request may deliver far more. The rates measured on this
// worker's requests decide: a request on a kept connection that runs well below what requests
// on new connections got closes its connection when it ends.

#include <cstdint>

namespace nuv::engine {

// A kept connection below this share of the new connections' rate is given up. On the lab's
// lossy links a kept connection got a fifth to a third of a new one's rate, on the clean long
// link more than a new one (which pays its handshakes and slow start).
inline constexpr double KEPT_RATE_SHARE = 0.8;
// Requests shorter than this say little about a connection's rate and are not recorded.
inline constexpr std::int64_t RATE_MIN_BYTES = 1 << 20;

class ConnectionRates {
 public:
  // For a request that has received `bytes` in `seconds` since it was sent.
  bool keep(bool new_connection, std::int64_t bytes, double seconds) const {
    if (new_connection || fresh_rate_ <= 0 || seconds <= 0) return true;
    return static_cast<double>(bytes) / seconds >= KEPT_RATE_SHARE * fresh_rate_;
  }
  // A request that delivered all it asked for.
  void record(bool new_connection, std::int64_t bytes, double seconds) {
    if (!new_connection || bytes < RATE_MIN_BYTES || seconds <= 0) return;
    const double rate = static_cast<double>(bytes) / seconds;
    fresh_rate_ = fresh_rate_ > 0 ? (fresh_rate_ + rate) / 2 : rate;
  }
  double fresh_rate() const { return fresh_rate_; }

 private:
  double fresh_rate_ = 0;  // bytes per second, from the request sent to its last byte
};

}  // namespace nuv::engine
