#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "common/errors.h"
#include "common/file_io.h"
#include "log/handlers.h"

namespace nuv::log {

const char* level_name(Level level) {
  switch (level) {
    case Level::NOTSET: return "NOTSET";
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  return "NOTSET";
}

std::string module_name(std::string_view file) {
  // Directories are cut off first, so that a dot in one of them is not taken for the extension:
  // "a.b/x.tar.gz" gives "x.tar". A leading dot stays.
  const auto slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const auto dot = file.rfind('.');
  if (dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
  return std::string(file);
}

Logger& root_logger() {
  static Logger* root = [] {
    static Logger r("root");
    r.set_level(Level::WARNING);
    return &r;
  }();
  return *root;
}

Logger& get_logger(const std::string& name) {
  if (name.empty() || name == "root") return root_logger();
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Logger>> loggers;
  std::lock_guard lock(mutex);
  auto& slot = loggers[name];
  // The map holds pointers, so a returned reference stays valid while other names are added.
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

Level Logger::effective_level() const {
  const Level own = level();
  // The root has nothing to fall back on: its NOTSET is returned as it is and lets every level
  // through.
  if (own != Level::NOTSET || this == &root_logger()) return own;
  return root_logger().level();
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const Handler* handler) {
  std::lock_guard lock(handlers_mutex_);
  std::erase_if(handlers_, [&](const auto& h) { return h.get() == handler; });
}

void Logger::clear_handlers() {
  std::lock_guard lock(handlers_mutex_);
  handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(handlers_mutex_);
  return handlers_;
}

void Logger::log(Level level, std::string_view message, const char* file, int line,
                 std::string_view trace) const {
  if (!is_enabled_for(level)) return;
  // Both lists are copies, so no logger lock is held while handlers run, and a handler removed
  // meanwhile stays alive until this call ends. One attached to both loggers gets the record
  // twice.
  auto own = handlers();
  std::vector<std::shared_ptr<Handler>> root;
  if (this != &root_logger()) root = root_logger().handlers();
  if (own.empty() && root.empty()) return;  // no handler: the record is dropped

  Record record;
  record.level = level;
  record.message = std::string(message);
  record.time = std::chrono::system_clock::now();
  record.module = module_name(file ? file : "");
  record.lineno = line;
  record.trace = std::string(trace);
  for (const auto& h : own) h->handle(record);
  for (const auto& h : root) h->handle(record);
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing runs vanish: " a \n b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

namespace {
std::atomic<bool> terminal_line_open{false};
}  // namespace

void set_terminal_line_open(bool open) { terminal_line_open.store(open); }
bool take_terminal_line_open() { return terminal_line_open.exchange(false); }

StreamHandler::StreamHandler(int fd, std::unique_ptr<Formatter> formatter)
    : StreamHandler(fd, std::move(formatter), ::isatty(fd) == 1) {}

void StreamHandler::handle(const Record& record) {
  std::string line;
  // The order of the test matters: output that is no terminal must not clear the flag. The
  // exchange lets just one thread take it, and the break goes out in the same write as the line.
  if (terminal_ && take_terminal_line_open()) line += '\n';
  line += formatter_->format(record);
  line += '\n';
  std::lock_guard lock(mutex_);
  if (fd_ == STDOUT_FILENO) std::fflush(stdout);
  write_all_noexcept(fd_, line);
}

FileHandler::FileHandler(const std::string& path, std::unique_ptr<Formatter> formatter)
    : formatter_(std::move(formatter)) {
  fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd_)
    throw LocalIoError("Cannot open log file '" + path + "': " + std::strerror(errno));
}

void FileHandler::handle(const Record& record) {
  // The file is read as plain text: colours that a message brings along stay out of it.
  std::string line = strip_escape_sequences(formatter_->format(record));
  line += '\n';
  std::lock_guard lock(mutex_);
  write_all_noexcept(fd_.get(), line);
}

std::string hide_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  static constexpr std::string_view SHOWN = "<token>";
  // The search resumes behind the replacement, which may itself contain the secret. With "t" in
  // "tot", the first hit leaves "<token>ot" and the next search starts at 7; starting at 0 again
  // would never end.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + SHOWN.size()))
    text.replace(pos, secret.size(), SHOWN);
  return text;
}

void SecretHidingHandler::handle(const Record& record) {
  // The caller's record is const and goes to other handlers too, so the hiding is done on a copy.
  Record hidden = record;
  hidden.message = hide_secret(std::move(hidden.message), secret_);
  hidden.trace = hide_secret(std::move(hidden.trace), secret_);
  next_->handle(hidden);
}

}  // namespace nuv::log
