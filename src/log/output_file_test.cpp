#include "log/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "temp_dir_fixture.h"

namespace nuv::log {
namespace {

class OutputFileTest : public TempDirTest {
 protected:
  void TearDown() override { forget_input_files(); }

  // The message of the refusal, or "" when the file was opened.
  std::string refusal(const std::string& path, bool follow_links = true) {
    try {
      open_output_file(path, "report file", "--report", follow_links, 0644);
      return "";
    } catch (const LocalIoError& e) {
      return e.what();
    }
  }
};

TEST_F(OutputFileTest, RefusesWhatCouldBlockAndWhatTheRunReads) {
  const std::string fifo = temp_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string token = temp_.write("token", "secret\n");
  const std::string manifest = temp_.write("ids.tsv", "id\na\n");
  const std::string alias = temp_.file("same-token");
  ASSERT_EQ(::link(token.c_str(), alias.c_str()), 0);
  note_input_file(token, "the token file");
  note_input_file(manifest, "the manifest");
  note_input_file(temp_.file("not-there"), "nothing");
  const std::pair<std::string, const char*> cases[] = {
      {fifo, "is a FIFO"},  // opening it for writing would wait for a reader
      {"/dev/null", "is a device"},
      {temp_.path().string(), "is a folder"},
      {token, "is the token file"},
      {alias, "is the token file"},  // another name of the same file
      {manifest, "is the manifest"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    const std::string message = refusal(path);
    EXPECT_NE(message.find(why), std::string::npos) << message;
    EXPECT_NE(message.find("--report"), std::string::npos) << message;
  }
  // What the run reads is untouched; a new file and an existing one are opened.
  struct stat st {};
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(refusal(temp_.file("new.jsonl")), "");
  EXPECT_EQ(refusal(temp_.write("old.jsonl", "{}\n")), "");
}

TEST_F(OutputFileTest, ALinkIsFollowedOnlyWhenAskedAndJudgedByItsTarget) {
  const std::string target = temp_.write("target.jsonl", "");
  const std::string link = temp_.file("link.jsonl");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_NE(refusal(link, false).find("symbolic link"), std::string::npos);
  EXPECT_EQ(refusal(link, true), "");
  note_input_file(target, "the token file");
  EXPECT_NE(refusal(link, true).find("is the token file"), std::string::npos);
}

}  // namespace
}  // namespace nuv::log
