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

TEST(OutcomeSummary, KeepsWhatTheClosingCountsAndSharedFilesNeed) {
  auto outcome = [](std::optional<FailureKind> failure, bool present, std::optional<std::int64_t> moved,
                    std::string latest) {
    FileOutcome o;
    o.id = "requested";
    o.latest_id = std::move(latest);
    o.name = "f.bin";
    o.path = "dir/fetched/f.bin";
    o.bytes = 1000;
    o.failure = failure;
    o.already_present = present;
    o.bytes_moved = moved;
    o.failed_side_files.resize(2);
    return o;
  };
  struct Case {
    FileOutcome outcome;
    std::int64_t moved;
    bool done, named;
  } cases[] = {
      {outcome(std::nullopt, false, std::nullopt, ""), 1000, true, false},  // the whole file
      {outcome(std::nullopt, true, std::nullopt, ""), 0, true, false},      // already in place
      {outcome(FailureKind::transport, false, std::nullopt, ""), 0, false, false},
      {outcome(FailureKind::transport, false, 300, "fetched"), 300, false, true},  // its own count
      {outcome(std::nullopt, false, 1500, "fetched"), 1500, true, true},          // retried
  };
  for (const auto& c : cases) {
    const OutcomeSummary kept = OutcomeSummary::of(c.outcome);
    EXPECT_EQ(kept.id, "requested");
    EXPECT_EQ(kept.latest_id, c.outcome.latest_id);
    EXPECT_EQ(kept.bytes, 1000);
    EXPECT_EQ(kept.moved, c.moved);
    EXPECT_EQ(kept.done, c.done);
    EXPECT_EQ(kept.side_files_failed, 2u);
    EXPECT_EQ(kept.name, c.named ? "f.bin" : "");
    EXPECT_EQ(kept.path, c.named ? "dir/fetched/f.bin" : "");
  }
}

}  // namespace
}  // namespace nuv::download
