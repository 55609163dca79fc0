#include "download/command.h"

#include <gtest/gtest.h>

namespace nuv::download {
namespace {

TEST(ResumeLine, SaysHowMuchIsKeptInBinaryUnits) {
  const std::int64_t MiB = 1 << 20;
  struct Case {
    std::int64_t kept, total;
    const char* line;
  } cases[] = {
      {412 * MiB, 1024 * MiB, "Run the same command again to resume: 412 MiB of 1.0 GiB kept."},
      {900, 5 * MiB + MiB / 2, "Run the same command again to resume: 900 B of 5.5 MiB kept."},
      {18 * MiB + 1, 48 * MiB, "Run the same command again to resume: 18 MiB of 48 MiB kept."},
      // A gap that rounding would hide is shown with more digits, cut, never rounded up.
      {12 * MiB - 192 * 1024, 12 * MiB, "Run the same command again to resume: 11.8 MiB of 12 MiB kept."},
      {12 * MiB - 1, 12 * MiB, "Run the same command again to resume: 11.9 MiB of 12 MiB kept."},
      {1024 * MiB - 1, 1024 * MiB, "Run the same command again to resume: 0.9 GiB of 1.0 GiB kept."},
      {1024 * MiB - 1024, 1024 * MiB, "Run the same command again to resume: 0.9 GiB of 1.0 GiB kept."},
      {100 * MiB - 1, 100 * MiB, "Run the same command again to resume: 99.9 MiB of 100 MiB kept."},
      {12 * MiB, 12 * MiB, "Run the same command again to resume: 12 MiB of 12 MiB kept."},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_line(c.kept, c.total), c.line);
}

}  // namespace
}  // namespace nuv::download
