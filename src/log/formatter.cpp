/*
 * Turns log records into text lines. A formatter picks a template, apply_template fills it from
 * the record, and with_trace appends the error trace, if there is one. The console templates are
 * built once through at_start and copied into each LogFormatter that is not given its own, so the
 * colour decision is made before the first record. strip_escape_sequences stands apart and works
 * on text that is already finished.
 */
#include "log/formatter.h"

#include <ctime>

#include "common/portability.h"

namespace nuv::log {

std::string format_asctime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  // duration_cast rounds toward zero, so 250 ms before 1970 gives 0 s and -250 ms, which becomes
  // -1 s and 750 ms.
  if (millis < 0) {  // times before 1970: keep the fraction positive
    secs -= seconds(1);
    millis += 1000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  char ms[8];
  std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
  return std::string(buf, n) + ms;
}

std::string strip_escape_sequences(std::string_view text) {
  constexpr char ESC = '\x1b';
  if (text.find(ESC) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ESC) {
      out += text[i];
      continue;
    }
    // For ESC[31mX, j stops at the m and the loop's own ++i moves on to X. Without a final byte j
    // reaches the end and the rest of the text is dropped. An ESC not followed by [ loses just
    // itself.
    if (i + 1 < text.size() && text[i + 1] == '[') {
      // Parameters and intermediates run up to the final byte, "@" to "~".
      std::size_t j = i + 2;
      while (j < text.size() && (text[j] < 0x40 || text[j] > 0x7E)) ++j;
      i = j;  // the final byte goes too
    }
  }
  return out;
}

std::string apply_template(const std::string& fmt, const Record& record) {
  std::string out;
  out.reserve(fmt.size() + record.message.size() + 32);
  std::size_t i = 0;
  while (i < fmt.size()) {
    const char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    // Tested before the placeholders, so %%(msg)s yields the literal text %(msg)s: the second % is
    // consumed here and cannot start a placeholder.
    if (fmt.compare(i, 2, "%%") == 0) {
      out += '%';
      i += 2;
      continue;
    }
    // Moves i past the placeholder only on a match, so the chain below can try one after another
    // from the same position.
    auto take = [&](std::string_view placeholder) {
      if (fmt.compare(i, placeholder.size(), placeholder) != 0) return false;
      i += placeholder.size();
      return true;
    };
    if (take("%(asctime)s")) out += format_asctime(record.time);
    else if (take("%(levelname)s")) out += level_name(record.level);
    else if (take("%(msg)s") || take("%(message)s")) out += record.message;
    else if (take("%(module)s")) out += record.module;
    else if (take("%(lineno)d")) out += std::to_string(record.lineno);
    else {
      out += c;  // not a placeholder we know: keep it literally
      ++i;
    }
  }
  return out;
}

std::string Formatter::with_trace(std::string line, const Record& record) {
  if (record.trace.empty()) return line;
  std::string_view trace = record.trace;
  // One final newline is dropped, not several, so the line ends without a break of its own.
  if (trace.back() == '\n') trace.remove_suffix(1);
  line += '\n';
  line += trace;
  return line;
}

std::string Formatter::format(const Record& record) const {
  return with_trace(apply_template(fmt_, record), record);
}

LevelTemplates LevelTemplates::build() {
  // The values are matched to the fields by position, and as all are strings a swapped pair would
  // still compile. Only the label is coloured; the message follows after the colour has ended.
  return LevelTemplates{
      colored("%(asctime)s - DEBUG: %(module)s: %(lineno)d: ", "blue") + "%(msg)s",
      "%(msg)s",
      colored("WARNING: ", "yellow") + "%(msg)s",
      colored("ERROR: ", "red") + "%(msg)s",
  };
}

namespace {
// Forces the templates to be built during start-up rather than at the first record.
[[maybe_unused]] const LevelTemplates& start_templates = LevelTemplates::at_start();
}  // namespace

const LevelTemplates& LevelTemplates::at_start() {
  // A local static is built on first use, so a LogFormatter created during another file's start-up
  // still gets finished templates.
  static const LevelTemplates templates = build();
  return templates;
}

std::string LogFormatter::format(const Record& record) const {
  // Points at strings owned by this object, so no template is copied per record. With color_off
  // set, the construction template serves every level.
  const std::string* fmt = &this->fmt();
  if (!color_off) {
    switch (record.level) {
      case Level::DEBUG: fmt = &templates_.dbg_format; break;
      case Level::INFO: fmt = &templates_.info_format; break;
      case Level::WARNING: fmt = &templates_.warn_format; break;
      case Level::ERROR: fmt = &templates_.err_format; break;
      default: break;  // CRITICAL keeps the construction template
    }
  }
  return with_trace(apply_template(*fmt, record), record);
}

}  // namespace nuv::log
