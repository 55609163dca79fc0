#pragma once
// Logging: named loggers that all write through the root's handlers (console on standard
// output, optionally an appended log file). Records carry the emitting unit and line.
//
// Use the macros so the unit name and line number are captured:
//   auto& log = nuv::log::get_logger("nuv-download");
//   NUV_DEBUG(log, "Request to " + url);
//   NUV_ERROR(log, "Max retries exceeded.");

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv::log {

enum class Level { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char* level_name(Level level);

// One log record as handed to handlers and formatters.
struct Record {
  Level level = Level::INFO;
  std::string message;
  std::chrono::system_clock::time_point time;
  std::string module;  // base name of the emitting source file, without extension
  int lineno = 0;
  std::string trace;   // empty when the record carries no error trace
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Must be safe to call from several threads at once.
  virtual void handle(const Record& record) = 0;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // A logger's own level; NOTSET means the root's level applies.
  void set_level(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  Level effective_level() const;
  bool is_enabled_for(Level level) const { return level >= effective_level(); }
  // `file` is __FILE__; the unit name written is its base name without extension.
  // `trace` is an error trace written after the formatted line (unexpected-error report).
  void log(Level level, std::string_view message, const char* file, int line,
           std::string_view trace = {}) const;

  // A logger's own handlers get its records first; then the root's handlers do.
  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const Handler* handler);
  void clear_handlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;

 private:
  std::string name_;
  std::atomic<Level> level_{Level::NOTSET};
  mutable std::mutex handlers_mutex_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that name; created on first use, lives until the program ends.
Logger& get_logger(const std::string& name);
// Its level is WARNING until set-up changes it.
Logger& root_logger();

// "src/log/log.cpp" -> "log".
std::string module_name(std::string_view file);

// Collapses every run of white space into one space and trims both ends, so that a message
// written over several source lines reads as one line.
std::string strip_whitespace(std::string_view text);

}  // namespace nuv::log

#define NUV_LOG(logger, level, message)                                   \
  do {                                                                    \
    const auto& nuv_log_l_ = (logger);                                    \
    if (nuv_log_l_.is_enabled_for(level))                                 \
      nuv_log_l_.log((level), (message), __FILE__, __LINE__);             \
  } while (0)
#define NUV_DEBUG(logger, message) NUV_LOG(logger, ::nuv::log::Level::DEBUG, message)
#define NUV_INFO(logger, message) NUV_LOG(logger, ::nuv::log::Level::INFO, message)
#define NUV_WARNING(logger, message) NUV_LOG(logger, ::nuv::log::Level::WARNING, message)
#define NUV_ERROR(logger, message) NUV_LOG(logger, ::nuv::log::Level::ERROR, message)
#define NUV_CRITICAL(logger, message) NUV_LOG(logger, ::nuv::log::Level::CRITICAL, message)
