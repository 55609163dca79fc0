#include "upload/resume_hint.h"

#include <gtest/gtest.h>

namespace nuv::upload {
namespace {

// 1023 and 1024 lie on either side of the step to KiB, and 10 KiB is where the decimal goes.
// 5246976 is 4096 bytes more than 5 MiB, which rounds away.
TEST(ByteSizeText, UnitsAndRounding) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0 bytes"},          {1, "1 byte"},           {1023, "1023 bytes"},
      {1024, "1.0 KiB"},       {10 * 1024, "10 KiB"},   {5246976, "5.0 MiB"},
      {432013312, "412 MiB"},  {1073741824, "1.0 GiB"}, {1099511627776LL * 2048, "2.0 PiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

TEST(ShellQuoted, ReadsBackAsTheSameWord) {
  EXPECT_EQ(shell_quoted("lists/m.yml"), "lists/m.yml");
  // Colons, slashes and equals signs need no quoting, so options with addresses stay readable.
  EXPECT_EQ(shell_quoted("--server=http://127.0.0.1:80"), "--server=http://127.0.0.1:80");
  EXPECT_EQ(shell_quoted(""), "''");
  EXPECT_EQ(shell_quoted("my file"), "'my file'");
  EXPECT_EQ(shell_quoted("it's"), "'it'\\''s'");
  // Unquoted, a shell would expand the variable and end the command at the semicolon.
  EXPECT_EQ(shell_quoted("$HOME;rm"), "'$HOME;rm'");
}

TEST(ResumeHint, OneLineWithTheCommand) {
  EXPECT_EQ(resume_hint("resume_m.yml", 432013312, 1073741824,
                        std::vector<std::string>{"nuv-client", "upload", "-m", "m.yml", "-f", "my files"}),
            "To resume from resume_m.yml (412 MiB of 1.0 GiB kept), run this command again and answer Y: "
            "nuv-client upload -m m.yml -f 'my files'");
  EXPECT_EQ(resume_hint("resume_m.yml", 0, 10, std::nullopt),
            "To resume from resume_m.yml (0 bytes of 10 bytes kept), run the same command again and answer Y.");
}

// Away from a terminal (a script, a batch job) the hint names the flag as well.
TEST(ResumeHint, AwayFromATerminalNamesTheFlag) {
  EXPECT_EQ(resume_hint("resume_m.yml", 1024, 2048, std::vector<std::string>{"nuv-client", "upload", "-m", "m.yml"},
                        false),
            "To resume from resume_m.yml (1.0 KiB of 2.0 KiB kept), run this command again and answer Y, "
            "or add --resume: nuv-client upload -m m.yml");
  EXPECT_EQ(resume_hint("resume_m.yml", 0, 10, std::nullopt, false),
            "To resume from resume_m.yml (0 bytes of 10 bytes kept), run the same command again and answer Y, "
            "or add --resume.");
}

TEST(OwnCommandLine, StartsWithThisProgram) {
  const auto words = own_command_line();
  ASSERT_TRUE(words.has_value());
  ASSERT_FALSE(words->empty());
  // Reads the command line of the test program itself, so the test relies on that program's path
  // containing "nuv_tests".
  EXPECT_NE(words->front().find("nuv_tests"), std::string::npos) << words->front();
}

}  // namespace
}  // namespace nuv::upload
