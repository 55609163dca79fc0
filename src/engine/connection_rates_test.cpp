#include "engine/connection_rates.h"

#include <gtest/gtest.h>

namespace nuv::engine {
namespace {

constexpr std::int64_t MiB = 1 << 20;

TEST(ConnectionRates, KeptConnectionIsGivenUpOnlyWellBelowWhatNewOnesGot) {
  ConnectionRates rates;
  // Nothing measured on a new connection yet: every connection is kept.
  EXPECT_TRUE(rates.keep(false, 1, 100.0));
  // Two new connections at 16 and 8 MiB/s: 12 MiB/s on average; a short one is not counted.
  rates.record(true, 16 * MiB, 1.0);
  rates.record(true, 8 * MiB, 1.0);
  rates.record(true, MiB / 2, 10.0);
  // Kept connections are not the measure.
  rates.record(false, MiB, 100.0);
  EXPECT_DOUBLE_EQ(rates.fresh_rate(), 12.0 * MiB);
  struct Case {
    bool new_connection;
    std::int64_t bytes;
    double seconds;
    bool kept;
  } cases[] = {
      {false, 12 * MiB, 1.0, true},  // as fast as a new one
      {false, 10 * MiB, 1.0, true},  // a little slower
      {false, 9 * MiB, 1.0, false},  // below four fifths of it: a loss-bound window
      {true, MiB, 1.0, true},        // a new connection is always given its chance
      {false, 0, 0.0, true},         // nothing measured yet on this request
  };
  for (const auto& c : cases)
    EXPECT_EQ(rates.keep(c.new_connection, c.bytes, c.seconds), c.kept) << c.bytes << " B in " << c.seconds << " s";
}

}  // namespace
}  // namespace nuv::engine
