#include "auth/token.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/portability.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/value.h"
#include "log/formatter.h"
#include "log/handlers.h"
#include "log/log.h"

namespace nuv::auth {

namespace {

// The warning is written while the command line is parsed, before logging is set up, so this
// logger carries its own level and console handler.
log::Logger& auth_logger() {
  // The static initialiser runs once, so the handler is added a single time however many token
  // files are read.
  static log::Logger& logger = [] () -> log::Logger& {
    auto& l = log::get_logger("auth");
    l.set_level(log::Level::WARNING);
    l.add_handler(std::make_shared<log::StreamHandler>(STDOUT_FILENO,
                                                       std::make_unique<log::LogFormatter>()));
    return l;
  }();
  return logger;
}

std::string platform_help(const std::string& abs_path) {
  if (system_name() == "Linux") return "On Linux: chmod 600 " + abs_path;
  if (system_name() == "Darwin") return "On OS X: chmod 600 " + abs_path;
  return PLATFORM_HELP_DEFAULT;
}

std::string not_regular_message(const std::string& abs_path) {
  return "'" + abs_path + "' is neither a regular file nor a pipe; name the file that holds the token";
}

// How long a pipe may take to deliver its token; tests shorten it.
int pipe_wait_ms() {
  if (const char* v = std::getenv("NUV_INTERNAL_TOKEN_WAIT_SECONDS"); v && *v) {
    char* end = nullptr;
    const double seconds = std::strtod(v, &end);
    if (end && *end == '\0' && seconds >= 0 && seconds <= 3600) return static_cast<int>(seconds * 1000);
  }
  return TOKEN_PIPE_WAIT_SECONDS * 1000;
}

std::string seconds_text(int ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) text += "." + std::to_string(ms % 1000 + 1000).substr(1);
  return text;
}

// A pipe's content up to its end, opened without blocking: a writer that never comes or never
// closes costs at most the wait, not the run.
std::optional<std::string> read_pipe(int fd, const std::string& abs) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(pipe_wait_ms());
  std::string content;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0)
      throw ArgumentTypeError("no token arrived through '" + abs + "' within " +
                                   seconds_text(pipe_wait_ms()) +
                                   " seconds; make sure the command that writes it ends");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw ArgumentTypeError(local_io_message(errno, abs));
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw ArgumentTypeError(local_io_message(errno, abs));
    }
    if (n == 0) return content;  // every writer closed
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > MAX_TOKEN_FILE_BYTES) return std::nullopt;
  }
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string too_large_message(const std::string& abs_path) {
  return "'" + abs_path + "' is larger than " + std::to_string(MAX_TOKEN_FILE_BYTES) +
         " bytes, too large for a token file; name the file that holds the token";
}

}  // namespace

std::string absolute_path(const std::string& path) {
  std::string joined = path;
  if (path.empty() || path.front() != '/') {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) throw ArgumentTypeError(std::strerror(errno));
      buf.resize(buf.size() * 2);
    }
    joined = std::string(buf.data()) + "/" + path;
  }
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    auto next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string part = joined.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string permissions_message(const std::string& abs_path) {
  return "Your token file '" + abs_path + "' is not properly secured." +
         " Please secure your token file by ensuring that it is not readable" +
         " or writeable by anyone other than the owner of the file. " + platform_help(abs_path);
}

std::string read_token_file(const std::string& path) {
  const std::string abs = absolute_path(path);

  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) throw ArgumentTypeError(local_io_message(errno, abs));
  if ((st.st_mode & 077) != 0) NUV_WARNING(auth_logger(), permissions_message(abs));
  // A device may never end and is not opened; a pipe is read within a time limit.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISFIFO(st.st_mode))
    throw ArgumentTypeError(not_regular_message(abs));

  UniqueFd file;
  try {
    // Non-blocking: opening a pipe must not wait for its writer.
    file = open_file(abs, O_RDONLY | O_NONBLOCK);
  } catch (const LocalIoError& e) {
    throw ArgumentTypeError(e.what());
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) throw ArgumentTypeError(local_io_message(errno, abs));
  // open(2) succeeds on a directory; reading one as text must fail here, not later.
  if (S_ISDIR(opened.st_mode)) throw ArgumentTypeError(local_io_message(EISDIR, abs));
  std::optional<std::string> content;
  if (S_ISFIFO(opened.st_mode)) {
    content = read_pipe(file.get(), abs);
  } else {
    if (!S_ISREG(opened.st_mode)) throw ArgumentTypeError(not_regular_message(abs));
    if (opened.st_size > static_cast<off_t>(MAX_TOKEN_FILE_BYTES)) throw ArgumentTypeError(too_large_message(abs));
    try {
      content = read_to_end(file.get(), abs, MAX_TOKEN_FILE_BYTES);
    } catch (const LocalIoError& e) {
      throw ArgumentTypeError(e.what());
    }
  }
  // The file may have grown since it was measured.
  if (!content) throw ArgumentTypeError(too_large_message(abs));
  if (!is_valid_utf8(*content))
    throw ArgumentTypeError("cannot read the token file '" + path + "' as UTF-8 text");
  std::string token(trim(*content));
  // A line break would end the header and start another: the token would inject it.
  if (has_control_character(token))
    throw ArgumentTypeError("the token in '" + path +
                                 "' holds a line break or another control character; a token file holds one token on one line");
  if (token.empty())
    NUV_WARNING(auth_logger(), "The token file '" + abs +
                                   "' is empty: requests carry an empty token, which the service refuses "
                                   "where it asks for one. Write the token into the file.");
  return token;
}

}  // namespace nuv::auth
