#include "log/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir_fixture.h"

namespace nuv::log {
namespace {

// Parsing doubles as a check: a record broken over two lines makes parse() throw and fails the
// test. A missing or empty file gives an empty list.
std::vector<nlohmann::json> records(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last record is not a whole line";
  std::vector<nlohmann::json> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The id drives the other names: "a" gives "a.bin" and "dl/a/a.bin". Tests start from this success
// and change only what their case needs.
FileOutcome ok_file(const std::string& id, std::int64_t bytes) {
  FileOutcome o;
  o.id = id;
  o.name = id + ".bin";
  o.path = "dl/" + id + "/" + o.name;
  o.bytes = bytes;
  o.md5_verified = true;
  o.attempts = 1;
  o.seconds = 0.5;
  return o;
}

class RunReportTest : public TempDirTest {};

TEST_F(RunReportTest, OneRecordPerFileThenASummaryCountingEachStatus) {
  const std::string path = temp_.file("run.jsonl");
  {
    RunReport report(path);
    report.file(ok_file("a", 10));
    FileOutcome failed = ok_file("b", 0);
    failed.md5_verified = false;
    failed.attempts = 2;
    failed.failure = FailureKind::rejected;
    failed.message = "[500] Unable to download group.";
    report.file(failed);
    FileOutcome present = ok_file("c", 7);
    present.already_present = true;
    present.attempts = 0;
    report.file(present);
    report.summary("download", 17, 1.25, 2);
  }
  auto lines = records(path);
  ASSERT_EQ(lines.size(), 4u);
  for (auto& line : lines) {
    EXPECT_EQ(line["run_id"], run_id());
    line.erase("run_id");
  }
  EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"type":"file","id":"a","name":"a.bin","path":"dl/a/a.bin",
      "bytes":10,"md5_verified":true,"attempts":1,"seconds":0.5,"status":"ok"})"));
  EXPECT_EQ(lines[1]["status"], "failed");
  EXPECT_EQ(lines[1]["kind"], "rejected");
  EXPECT_EQ(lines[1]["message"], "[500] Unable to download group.");
  EXPECT_EQ(lines[1]["attempts"], 2);
  EXPECT_EQ(lines[2]["status"], "already present");
  EXPECT_FALSE(lines[0].contains("kind"));
  EXPECT_EQ(lines[3], nlohmann::json::parse(R"({"type":"summary","command":"download","files":3,"ok":1,
      "failed":1,"already_present":1,"bytes":17,"seconds":1.25,"exit_status":2})"));
}

TEST_F(RunReportTest, AppendsToWhatIsThereAndKeepsNamesThatAreNotUtf8OnOneLine) {
  // An earlier line without its line break, as an editor may leave it, is not glued onto.
  for (const char* before : {"{\"type\":\"summary\"}\n", "{\"type\":\"summary\"}"}) {
    SCOPED_TRACE(before);
    const std::string path = temp_.write("run.jsonl", before);
    {
      RunReport report(path);
      FileOutcome odd = ok_file("d", 1);
      odd.name = std::string("line\nbreak\xff");
      odd.path = std::string("dl/d/caf\xe9 \\ \xc3\xa9.bin");
      report.file(odd);
      report.file(ok_file("e", 1));
    }
    const auto lines = records(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["type"], "summary");
    EXPECT_EQ(lines[1]["id"], "d");
    EXPECT_EQ(lines[1]["name"].get<std::string>().substr(0, 10), "line\nbreak");
    // The field of its own names the bytes on disk; "path" stays as it always was.
    EXPECT_EQ(lines[1]["path_escaped"], "dl/d/caf\\xe9 \\\\ \xc3\xa9.bin");
    EXPECT_EQ(lines[1]["path"], "dl/d/caf\xef\xbf\xbd \\ \xc3\xa9.bin");
    EXPECT_FALSE(lines[2].contains("path_escaped"));
  }
}

TEST(EscapedBytes, NamesEveryByteOnlyForTextThatIsNotUtf8) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"plain/caf\xc3\xa9", std::nullopt},
      {"a\\b", std::nullopt},
      {"\xff", "\\xff"},
      {"x\\\x80y", "x\\\\\\x80y"},
      {"\xc3", "\\xc3"},  // a sequence cut short
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escaped_bytes(text), escaped) << text;
}

TEST_F(RunReportTest, RecordsCarryTheShardAndNeverTheToken) {
  const std::string path = temp_.file("run.jsonl");
  {
    ReportContext context;
    context.shard = "2/4";
    context.secret = "s3cr3t-token";
    RunReport report(path, context);
    FileOutcome failed = ok_file("a", 0);
    failed.failure = FailureKind::refused;
    failed.message = "[403] Forbidden: token s3cr3t-token is not valid";
    report.file(failed);
    report.summary("upload", 0, 0.1, 2);
  }
  const auto lines = records(path);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["shard"], "2/4");
    EXPECT_EQ(line["run_id"], run_id());
  }
  EXPECT_EQ(lines[0]["message"], "[403] Forbidden: token <token> is not valid");
}

TEST_F(RunReportTest, RefusesALinkAndAFolderThatCannotBeWritten) {
  const std::string target = temp_.write("elsewhere", "kept\n");
  const std::string link = temp_.file("report.jsonl");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  try {
    RunReport report(link);
    FAIL() << "a link was followed";
  } catch (const LocalIoError& e) {
    EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
  }
  // The error alone is not enough: the link's target must also be unchanged.
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "kept\n");
  // The parent folder does not exist, and opening the report must not create it.
  EXPECT_THROW(RunReport(temp_.file("missing/run.jsonl")), LocalIoError);
}

}  // namespace
}  // namespace nuv::log
