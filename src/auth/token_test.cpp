#include "auth/token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/argparse.h"
#include "temp_dir_fixture.h"

namespace nuv::auth {
namespace {

namespace fs = std::filesystem;

class TokenFileTest : public TempDirTest {
 protected:
  // The mode is set with chmod after writing, because the stream creates the file under the
  // process umask.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of the statement, so the content is on file
    // before the mode changes and before anyone reads it.
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // Reads the token with standard output captured; returns the captured text.
  std::string read_capturing(const std::string& path, std::string* token) {
    testing::internal::CaptureStdout();
    try {
      *token = read_token_file(path);
    } catch (...) {
      // Ends the capture before passing the exception on; gtest allows one capture of standard
      // output at a time, so an open one would break the next.
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }

  // The error message of a refused file, with standard output captured into `out`.
  std::string refusal(const std::string& path, std::string* out) {
    testing::internal::CaptureStdout();
    std::string message;
    try {
      read_token_file(path);
      // Reached only when nothing was thrown. It records the failure and carries on, so the
      // capture is still ended below.
      ADD_FAILURE() << "expected " << path << " to be refused";
    } catch (const cli::ArgumentTypeError& e) {
      message = e.what();
    }
    *out = testing::internal::GetCapturedStdout();
    return message;
  }

  const fs::path dir_ = temp_.path();
};

TEST_F(TokenFileTest, WarnsOnlyWhenGroupOrOthersHaveAccess) {
  // 0601 gives others nothing but the execute bit and still warns: one bit outside the owner's is
  // enough.
  const std::pair<mode_t, bool> cases[] = {
      {0600, false}, {0400, false}, {0640, true}, {0644, true}, {0604, true}, {0601, true},
  };
  for (const auto& [mode, warns] : cases) {
    SCOPED_TRACE(mode);
    // The content has to stay the same for each mode: after the 0400 case an ordinary user cannot
    // reopen the file for writing, and the text already there is what gets read.
    const std::string path = write("token", "s3cr3t-token\n", mode);
    std::string token;
    const std::string out = read_capturing(path, &token);
    EXPECT_EQ(token, "s3cr3t-token");
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);  // the token itself is never shown
    if (!warns) {
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_NE(out.find("WARNING: "), std::string::npos) << out;
    EXPECT_NE(out.find(permissions_message(path)), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
    // find returns the first newline, so finding it at the last position proves that there is no
    // other.
    EXPECT_EQ(out.find('\n'), out.size() - 1);  // exactly one line
  }
}

TEST_F(TokenFileTest, PermissionsMessageNamesAbsolutePathTwice) {
  // The expected text ends in the Linux advice, so this test holds only where system_name() is
  // "Linux".
  EXPECT_EQ(permissions_message("/home/u/token"),
            "Your token file '/home/u/token' is not properly secured. Please secure your token "
            "file by ensuring that it is not readable or writeable by anyone other than the "
            "owner of the file. On Linux: chmod 600 /home/u/token");
}

TEST_F(TokenFileTest, SurroundingWhiteSpaceIsStripped) {
  // White space inside the token survives, as in "abc def". A file that is empty or all white
  // space gives an empty token, not an error, and a non-ASCII character in valid UTF-8 passes
  // through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"abc\n", "abc"},
      {"\t abc def \r\n\n", "abc def"},
      {" \n\t ", ""},
      {"", ""},
      {"tok\xc3\xa9n", "tok\xc3\xa9n"},
  };
  for (const auto& [content, want] : cases) {
    EXPECT_EQ(read_token_file(write("token", content)), want);
  }
}

TEST_F(TokenFileTest, SymlinkIsJudgedByItsTarget) {
  const std::string link = (dir_ / "link").string();
  for (const auto& [mode, warns] : {std::pair<mode_t, bool>{0600, false}, {0644, true}}) {
    const std::string target = write("target", "tok", mode);
    // create_symlink fails if the name exists, so the link of the previous round has to go first.
    fs::remove(link);
    fs::create_symlink(target, link);
    std::string token;
    const std::string out = read_capturing(link, &token);
    EXPECT_EQ(token, "tok");
    EXPECT_EQ(!out.empty(), warns) << out;
    if (warns) {
      // The warning names the link as it was given, although the mode that caused it belongs to
      // the target.
      EXPECT_NE(out.find("'" + link + "'"), std::string::npos) << out;
    }
  }
}

TEST_F(TokenFileTest, RelativePathResolvedForTheMessage) {
  write("token", "tok", 0644);
  // The working directory belongs to the whole process, so it is put back on the exception path
  // too; otherwise later tests would run inside a temporary directory.
  const auto old = fs::current_path();
  fs::create_directory(dir_ / "sub");
  fs::current_path(dir_ / "sub");
  std::string token;
  std::string out;
  try {
    // Seen from sub, the dots lead to the token file in the parent directory, the one written
    // above.
    out = read_capturing("./../sub/../token", &token);
  } catch (...) {
    fs::current_path(old);
    throw;
  }
  fs::current_path(old);
  EXPECT_EQ(token, "tok");
  // The working directory is reported without symbolic links, so the expected path has to be made
  // canonical in case the temporary directory is reached through one.
  EXPECT_NE(out.find("'" + fs::canonical(dir_).string() + "/token'"), std::string::npos) << out;
}

TEST_F(TokenFileTest, UnreadableFilesAreArgumentFaults) {
  std::string out;
  const std::string missing = (dir_ / "missing").string();
  std::string message = refusal(missing, &out);
  EXPECT_EQ(message, "No such file or directory: '" + missing + "'");
  // A missing file already fails at stat, before its mode could be judged, hence no warning.
  EXPECT_EQ(out, "");

  // A directory open to others: the warning first, then the fault.
  fs::create_directory(dir_ / "adir");
  ::chmod((dir_ / "adir").c_str(), 0755);
  message = refusal((dir_ / "adir").string(), &out);
  EXPECT_EQ(message, "Is a directory: '" + (dir_ / "adir").string() + "'");
  EXPECT_NE(out.find("WARNING: "), std::string::npos);

  // Content that is not UTF-8: the path as typed, never the content.
  const std::string binary = write("binary", "to\xff\xfeken");
  message = refusal(binary, &out);
  EXPECT_NE(message.find(binary), std::string::npos) << message;
  EXPECT_EQ(message.find("to\xff"), std::string::npos);
}

TEST_F(TokenFileTest, OnlyARegularFileOfAtMost64KiBIsRead) {
  const std::string full = write("full", std::string(MAX_TOKEN_FILE_BYTES, 'a'));
  EXPECT_EQ(read_token_file(full), std::string(MAX_TOKEN_FILE_BYTES, 'a'));

  std::string out;
  const std::string big = write("big", std::string(MAX_TOKEN_FILE_BYTES + 1, 'a'));
  EXPECT_EQ(refusal(big, &out),
            "'" + big + "' is larger than 65536 bytes, too large for a token file; name the file that holds the token");
  EXPECT_EQ(refusal("/dev/null", &out), "'/dev/null' is neither a regular file nor a pipe; name the file that holds the token");
}

TEST_F(TokenFileTest, ControlCharactersInsideTheTokenAreRefused) {
  // Each would end the header line or hide in it; the ends are trimmed before the look.
  const std::string cases[] = {"secret\nX-Injected: yes", "sec\rret", "a\tb", "a\x01b", "a\x7f", "a\x1b[2Jb"};
  for (const auto& content : cases) {
    std::string out;
    const std::string path = write("token", content);
    EXPECT_EQ(refusal(path, &out), "the token in '" + path +
                                       "' holds a line break or another control character; a token file holds one token on one line")
        << content;
  }
  EXPECT_EQ(read_token_file(write("token", "\n tok-en \r\n")), "tok-en");
}

TEST_F(TokenFileTest, AnEmptyTokenIsReadWithAWarning) {
  for (const char* content : {"", " \n\t "}) {
    std::string token = "x";
    const std::string out = read_capturing(write("empty", content), &token);
    EXPECT_EQ(token, "");
    EXPECT_NE(out.find("WARNING"), std::string::npos) << out;
    EXPECT_NE(out.find("The token file '" + (dir_ / "empty").string() + "' is empty"), std::string::npos) << out;
  }
  std::string token;
  EXPECT_EQ(read_capturing(write("full", "tok\n"), &token), "");
}

// Pipes, as process substitution and /dev/stdin hand them over.
class TokenPipeTest : public TokenFileTest {
 protected:
  void SetUp() override { ::setenv("NUV_INTERNAL_TOKEN_WAIT_SECONDS", "0.3", 1); }
  void TearDown() override { ::unsetenv("NUV_INTERNAL_TOKEN_WAIT_SECONDS"); }
};

TEST_F(TokenPipeTest, ATokenIsReadFromAPipeThatEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "piped-token\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  EXPECT_EQ(read_token_file("/dev/fd/" + std::to_string(fds[0])), "piped-token");
  ::close(fds[0]);
}

TEST_F(TokenPipeTest, APipeIsBoundedInTimeAndSize) {
  // A FIFO nobody writes to, and a pipe whose writer stays open: both end at the wait.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string out;
  EXPECT_EQ(refusal(fifo, &out),
            "no token arrived through '" + fifo + "' within 0.300 seconds; make sure the command that writes it ends");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "tok", 3), 3);
  const std::string open_pipe = "/dev/fd/" + std::to_string(fds[0]);
  EXPECT_NE(refusal(open_pipe, &out).find("no token arrived through"), std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);

  // More than a token file may hold, with the writer still open: refused by size, not time.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  const std::string big(MAX_TOKEN_FILE_BYTES + 1, 'a');
  ASSERT_EQ(::write(fds[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_NE(refusal("/dev/fd/" + std::to_string(fds[0]), &out).find("too large for a token file"), std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(TokenFileTest, ModeZeroIsRefusedWithoutWarning) {
  // Mode 0000 has no group or other bits, so nothing is warned about; stat succeeds and the
  // refusal comes from opening the file.
  const std::string path = write("locked", "tok", 0000);
  const std::string expected = "Permission denied: '" + path + "'";
  if (::geteuid() != 0) {
    std::string out;
    EXPECT_EQ(refusal(path, &out), expected);
    EXPECT_EQ(out, "");
    return;
  }
  // Root reads any file: try as an ordinary user in a child, whose standard output (where a
  // warning would go) is a pipe. Exit 0: refused with the expected message and nothing written.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    // The group has to change first: once setuid has given up root, the process may no longer
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The child leaves through _exit, which runs no destructors or exit handlers, so it neither
    // removes the parent's temporary directory nor prints a second test report.
    try {
      read_token_file(path);
      ::_exit(1);
    } catch (const cli::ArgumentTypeError& e) {
      ::_exit(e.what() == expected ? 0 : 2);
    }
  }
  ::close(out_pipe[1]);
  std::string out;
  char buf[512];
  // End of file arrives only when each write end is closed, which is why the parent closes its own
  // first. Reading before waitpid also keeps a child with much output from blocking on a full
  // pipe.
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(out_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read anyway, 2: other message, 3: setuid failed";
  EXPECT_EQ(out, "");
}

TEST(AbsolutePathTest, ResolvesDotsLexically) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"/a/b/", "/a/b"},
      {"//a//b", "/a/b"},
      {"tok", cwd + "/tok"},
      {"./d/../tok", cwd + "/tok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(absolute_path(in), want) << in;
}

}  // namespace
}  // namespace nuv::auth
