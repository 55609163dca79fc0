/*
 * Checks the formatter's output character by character: the colour decision, the line for each
 * level, traces, placeholder handling and escape removal. Records come from make_record with a
 * fixed time, module and line number, so the expected strings can be written out. Tests that
 * depend on colour set up the environment with ColorsDisabled and then call LevelTemplates::build,
 * because the templates from at_start no longer follow the environment.
 */
#include "log/formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "common/portability.h"
#include "log/setup.h"

namespace nuv::log {
namespace {

// 2024-03-05 07:08:09.123 local time (plus a fraction of a millisecond that must be cut off).
std::chrono::system_clock::time_point fixed_time() {
  // tm counts years from 1900 and months from 0, so 2 is March. The time is built and later
  // printed in the same local zone, which makes the expected text independent of the machine's
  // zone.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // -1 lets mktime work out whether daylight saving applies; a fixed value could shift the hour.
  tm.tm_isdst = -1;
  // 123900 microseconds are 123.9 ms: cutting off gives 123, rounding would give 124.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(123900);
}
constexpr const char* STAMP = "2024-03-05 07:08:09,123";

// The module and line number here reappear in the expected debug lines as segment: 42.
Record make_record(Level level, std::string message, std::string trace = "") {
  Record r;
  r.level = level;
  r.message = std::move(message);
  r.time = fixed_time();
  r.module = "segment";
  r.lineno = 42;
  r.trace = std::move(trace);
  return r;
}

// Sets the variables that steer the colouring gate for one scope: ANSI_COLORS_DISABLED as
// given, NO_COLOR and TERM as given in `others` (unset otherwise), then restores them all.
class ColorsDisabled {
 public:
  // An empty string and nullopt differ: the first sets ANSI_COLORS_DISABLED to nothing, the second
  // leaves it unset. Names in others should come from NAMES, since only those are saved and
  // restored.
  explicit ColorsDisabled(std::optional<std::string> value,
                          std::vector<std::pair<std::string, std::string>> others = {}) {
    for (const char* name : NAMES) {
      // The old value is copied into saved_ before unsetenv, after which the pointer from getenv
      // may no longer be valid.
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      unsetenv(name);
    }
    if (value) setenv("ANSI_COLORS_DISABLED", value->c_str(), 1);
    for (const auto& [name, v] : others) setenv(name.c_str(), v.c_str(), 1);
  }
  ~ColorsDisabled() {
    // Clearing first means that a variable which was absent before the test is absent again
    // afterwards.
    for (const char* name : NAMES) unsetenv(name);
    for (const auto& [name, v] : saved_) setenv(name.c_str(), v.c_str(), 1);
  }

 private:
  static constexpr const char* NAMES[] = {"ANSI_COLORS_DISABLED", "NO_COLOR", "TERM"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(FormatterTest, ColouringGateFollowsTheUsersConventions) {
  struct Case {
    std::optional<std::string> ansi_colors_disabled;
    std::vector<std::pair<std::string, std::string>> others;
    bool coloured;
  };
  // Each row changes at most one variable, so a failure points at a single rule.
  const Case cases[] = {
      {std::nullopt, {}, true},
      {std::nullopt, {{"TERM", "xterm-256color"}}, true},
      {"", {}, false},
      {std::nullopt, {{"NO_COLOR", "1"}}, false},
      {std::nullopt, {{"NO_COLOR", ""}}, true},  // an empty NO_COLOR asks for nothing
      {std::nullopt, {{"TERM", "dumb"}}, false},
      {std::nullopt, {{"TERM", ""}}, true},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so a case starts from the original environment and not from
    // its predecessor's.
    ColorsDisabled env(c.ansi_colors_disabled, c.others);
    const std::string want = c.coloured ? "\x1b[31mERROR: \x1b[0m" : "ERROR: ";
    EXPECT_EQ(colored("ERROR: ", "red"), want)
        << (c.others.empty() ? "ANSI_COLORS_DISABLED" : c.others[0].first + "=" + c.others[0].second);
    // The same gate must govern the templates, not just a direct call of colored.
    EXPECT_EQ(LevelTemplates::build().err_format, want + "%(msg)s");
  }
}

TEST(FormatterTest, StripEscapeSequences) {
  // Besides colours, the cases cover a bare reset, a sequence that clears the line, a lone escape
  // whose neighbouring spaces both stay, a sequence cut off before its final byte and UTF-8 bytes
  // that must survive.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[32mSuccessfully downloaded\x1b[0m: 1", "Successfully downloaded: 1"},
      {"\x1b[1;31mbold red\x1b[m", "bold red"},
      {"plain, 100% [##  ]", "plain, 100% [##  ]"},
      {"\x1b[2Kcleared", "cleared"},
      {"stray \x1b escape", "stray  escape"},
      {"cut short \x1b[3", "cut short "},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_escape_sequences(in), want) << in;
}

TEST(FormatterTest, AsctimeIsLocalWithTruncatedMilliseconds) {
  EXPECT_EQ(format_asctime(fixed_time()), STAMP);
}

TEST(FormatterTest, ConsoleLinesPerLevelAndMode) {
  const std::string plain = std::string(STAMP) + " - ";
  struct Case {
    Level level;
    std::string coloured;    // default mode, gate open
    std::string gate_closed; // default mode, ANSI_COLORS_DISABLED set
    std::string color_off;
  };
  // INFO has no label in the default mode. CRITICAL reads the same in all three columns because it
  // has no console template of its own.
  const Case cases[] = {
      {Level::DEBUG, "\x1b[34m" + plain + "DEBUG: segment: 42: \x1b[0mhello",
       plain + "DEBUG: segment: 42: hello", plain + "DEBUG: hello"},
      {Level::INFO, "hello", "hello", plain + "INFO: hello"},
      {Level::WARNING, "\x1b[33mWARNING: \x1b[0mhello", "WARNING: hello", plain + "WARNING: hello"},
      {Level::ERROR, "\x1b[31mERROR: \x1b[0mhello", "ERROR: hello", plain + "ERROR: hello"},
      {Level::CRITICAL, plain + "CRITICAL: hello", plain + "CRITICAL: hello",
       plain + "CRITICAL: hello"},
  };
  // Declared outside the two blocks so that the templates outlive the environment they were built
  // in. Each block restores the variables before the next one begins.
  LevelTemplates open_gate, closed_gate;
  {
    ColorsDisabled env(std::nullopt);
    open_gate = LevelTemplates::build();
  }
  {
    ColorsDisabled env("");  // set, even to the empty text, closes the gate
    closed_gate = LevelTemplates::build();
  }
  // The templates are passed in, because the shorter constructor would take those from at_start,
  // which depend on the environment the test program was started in.
  const LogFormatter coloured(false, LogFormatter::DEFAULT_FORMAT, open_gate);
  const LogFormatter uncoloured(false, LogFormatter::DEFAULT_FORMAT, closed_gate);
  // Given the coloured templates on purpose: the plain result shows that color_off overrides them.
  const LogFormatter off(true, LogFormatter::DEFAULT_FORMAT, open_gate);
  for (const auto& c : cases) {
    SCOPED_TRACE(level_name(c.level));
    const Record r = make_record(c.level, "hello");
    EXPECT_EQ(coloured.format(r), c.coloured);
    EXPECT_EQ(uncoloured.format(r), c.gate_closed);
    EXPECT_EQ(off.format(r), c.color_off);
  }
}

TEST(FormatterTest, TemplatesAreFixedAtStart) {
  // A copy, not a reference, so the later comparison would notice a change to the shared
  // templates.
  const LevelTemplates before = LevelTemplates::at_start();
  // Chooses the opposite of the state at program start. If the start templates have no escape
  // character, clearing the variables opens the gate; otherwise setting one closes it. A fresh
  // build must then differ in either case.
  ColorsDisabled env(before.warn_format.find('\x1b') == std::string::npos
                         ? std::nullopt
                         : std::optional<std::string>("1"));
  EXPECT_EQ(LevelTemplates::at_start().warn_format, before.warn_format);
  EXPECT_NE(LevelTemplates::build().warn_format, before.warn_format);
}

TEST(FormatterTest, MultiLineMessagesAndTraces) {
  // Closes the gate so that the expected labels contain no colour codes.
  ColorsDisabled env("");
  const LogFormatter console(false, LogFormatter::DEFAULT_FORMAT, LevelTemplates::build());
  const Formatter file(LOG_FILE_FORMAT);

  // Continuation lines carry no prefix.
  EXPECT_EQ(console.format(make_record(Level::WARNING, "one\ntwo")), "WARNING: one\ntwo");
  // The trace follows after one line break, in every format; its own final newline is dropped.
  const Record err = make_record(Level::ERROR, "boom", "Trace:\n  at x\n");
  EXPECT_EQ(console.format(err), "ERROR: boom\nTrace:\n  at x");
  EXPECT_EQ(file.format(err), std::string(STAMP) + ": ERROR: boom\nTrace:\n  at x");
  // Uses the templates from at_start, yet the result does not depend on them, since color_off
  // selects the default format.
  const LogFormatter off(true);
  EXPECT_EQ(off.format(err), std::string(STAMP) + " - ERROR: boom\nTrace:\n  at x");
  // An empty message still gets its label.
  EXPECT_EQ(console.format(make_record(Level::ERROR, "")), "ERROR: ");
}

TEST(FormatterTest, MessageIsNeverReadAsTemplate) {
  const Formatter file(LOG_FILE_FORMAT);
  // The message holds text that looks like placeholders and a lone percent sign; both must come
  // out as they went in.
  EXPECT_EQ(file.format(make_record(Level::INFO, "100% of %(asctime)s %(lineno)d")),
            std::string(STAMP) + ": INFO: 100% of %(asctime)s %(lineno)d");
  // Known placeholders are filled, %% shrinks to one sign, and both the unknown placeholder and
  // the % at the very end stay literal.
  EXPECT_EQ(apply_template("%(module)s:%(lineno)d %% %(unknown)s %", make_record(Level::INFO, "")),
            "segment:42 % %(unknown)s %");
}

TEST(FormatterTest, ModuleNameIsBaseNameWithoutExtension) {
  // A dot in a folder name, as in dir.d/noext, must not be taken for the start of an extension,
  // and an empty path gives an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"/work/src/florn/segment.cpp", "segment"},
      {"src/log/log.cpp", "log"},
      {"main.cpp", "main"},
      {"dir.d/noext", "noext"},
      {"", ""},
  };
  for (const auto& [file, module] : cases) EXPECT_EQ(module_name(file), module) << file;
}

}  // namespace
}  // namespace nuv::log
