#include "log/run_record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/interrupt.h"
#include "log/output_file.h"
#include "temp_dir_fixture.h"

namespace nuv::log {
namespace {

std::vector<nlohmann::json> records(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

FileOutcome done(const std::string& id, std::int64_t bytes) {
  FileOutcome o;
  o.id = id;
  o.bytes = bytes;
  return o;
}

FileOutcome unfinished(const std::string& id, const EarlyEnd& end) {
  FileOutcome o;
  o.id = id;
  o.failure = end.kind;
  o.kind_text = end.kind_text;
  o.message = end.why + ".";
  return o;
}

EarlyEnd kind_of(const std::exception& e) {
  if (const auto* t = dynamic_cast<const TransferError*>(&e)) return {t->kind(), "", ""};
  return {FailureKind::transport, "stopped", ""};
}

class RunRecordTest : public TempDirTest {
 protected:
  // Inputs noted by earlier tests of this process may share an inode with a report here.
  void SetUp() override { forget_input_files(); }
};

TEST_F(RunRecordTest, AWayOutGivesEachUnrecordedFileItsRecordThenTheSummaryAndGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> end;
    std::string kind;
    std::string message;
    int exit_status;
  };
  const Case cases[] = {
      {"stop", [] { throw Interrupted{}; }, "interrupted", "The run was stopped.", interrupt_exit_status()},
      {"transfer", [] { throw TransferError(FailureKind::refused, "no"); }, "refused",
       "The run ended with an error (no).", 1},
      {"other", [] { throw std::runtime_error("odd"); }, "stopped", "The run ended with an error (odd).", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_.file(std::string(c.name) + ".jsonl");
    bool went_on = false;
    {
      RunRecord record("download", path, std::nullopt, "");
      // "a" arrives as its latest version "a2": recorded under the id requested.
      record.fetching("a", "a2");
      try {
        record.run(
            [&] {
              record.add(done("a2", 10));
              c.end();
              return false;
            },
            {"a", "b", "c"}, unfinished, kind_of);
      } catch (const Interrupted&) {
        went_on = true;
      } catch (const std::exception&) {
        went_on = true;
      }
      EXPECT_TRUE(record.recorded("a"));
      EXPECT_FALSE(record.recorded("a2"));
    }
    EXPECT_TRUE(went_on);
    const auto lines = records(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["id"], "a");
    EXPECT_EQ(lines[0]["latest_id"], "a2");
    for (int i : {1, 2}) {
      EXPECT_EQ(lines[i]["id"], i == 1 ? "b" : "c");
      EXPECT_EQ(lines[i]["kind"], c.kind);
      EXPECT_EQ(lines[i]["message"], c.message);
    }
    EXPECT_EQ(lines[3]["type"], "summary");
    EXPECT_EQ(lines[3]["command"], "download");
    EXPECT_EQ(lines[3]["bytes"], 10);
    EXPECT_EQ(lines[3]["exit_status"], c.exit_status);
  }
}

TEST_F(RunRecordTest, TheCloseCountsTheBytesMovedAndExitsWithTwoOnlyWhenFailed) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    const std::string path = temp_.file(failed ? "failed.jsonl" : "ok.jsonl");
    {
      RunRecord record("upload", path, Shard{2, 4}, "");
      record.add(done("whole", 10));
      FileOutcome present = done("present", 7);
      present.already_present = true;
      record.add(present);
      FileOutcome part = done("part", 50);
      part.failure = FailureKind::transport;
      part.bytes_moved = 3;
      record.add(part);
      EXPECT_EQ(record.bytes_moved(), 13);
      EXPECT_EQ(record.close(Summary{"Sent", "Not sent"}, failed, true), failed);
    }
    const auto lines = records(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["shard"], "2/4");
    EXPECT_EQ(lines[3]["command"], "upload");
    EXPECT_EQ(lines[3]["bytes"], 13);
    EXPECT_EQ(lines[3]["exit_status"], failed ? 2 : 0);
  }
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
}  // namespace nuv::log
