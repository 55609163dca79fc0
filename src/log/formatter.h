#pragma once
// Record formatting: "%(name)s" templates, and the console formatter that labels levels.

#include <string>

#include "log/log.h"

namespace nuv::log {

// Fills the placeholders %(asctime)s, %(levelname)s, %(msg)s, %(message)s, %(module)s and
// %(lineno)d; "%%" gives "%". The message is inserted as is, never re-read as a template.
std::string apply_template(const std::string& fmt, const Record& record);

// The text without terminal control sequences: every CSI sequence (colours among them) and any
// other escape character are dropped, for output that is read as plain text, like a log file.
std::string strip_escape_sequences(std::string_view text);

// "YYYY-MM-DD HH:MM:SS,mmm" in local time.
std::string format_asctime(std::chrono::system_clock::time_point time);

// A template for every level; an error trace follows after a line break.
class Formatter {
 public:
  explicit Formatter(std::string fmt) : fmt_(std::move(fmt)) {}
  virtual ~Formatter() = default;
  virtual std::string format(const Record& record) const;
  const std::string& fmt() const { return fmt_; }

 protected:
  static std::string with_trace(std::string line, const Record& record);

 private:
  std::string fmt_;
};

// The per-level console templates, coloured or not depending on the colouring gate when built.
struct LevelTemplates {
  std::string dbg_format;
  std::string info_format;
  std::string warn_format;
  std::string err_format;

  static LevelTemplates build();
  // Built once at program start; later changes of the environment do not affect them.
  static const LevelTemplates& at_start();
};

class LogFormatter : public Formatter {
 public:
  static constexpr const char* DEFAULT_FORMAT = "%(asctime)s - %(levelname)s: %(msg)s";

  explicit LogFormatter(bool color_off = false, std::string fmt = DEFAULT_FORMAT)
      : LogFormatter(color_off, std::move(fmt), LevelTemplates::at_start()) {}
  LogFormatter(bool color_off, std::string fmt, LevelTemplates templates)
      : Formatter(std::move(fmt)), color_off(color_off), templates_(std::move(templates)) {}

  std::string format(const Record& record) const override;

  const bool color_off;

 private:
  LevelTemplates templates_;
};

}  // namespace nuv::log
