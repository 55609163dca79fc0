#include "config/ini.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace nuv::config {

namespace {

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Splits on "\n", "\r\n" and a lone "\r", as text files from any system may end lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Swallows the second half of "\r\n"; otherwise each such line end would add an empty line
      // and the line numbers in errors would be wrong.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // "a\n" gives one line, not a second empty one; text without a final line end still counts as a
  // line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Works line by line with two pieces of open state: `section_`, and `key_` while the lines of its
// value are still being gathered. An object serves one parse() call, because the result is moved
// out and the seen sections are not reset. It keeps a reference to the source name, which must
// outlive it.
class Parser {
 public:
  explicit Parser(const std::string& source) : source_(source) {}

  std::map<std::string, std::map<std::string, std::string>> parse(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t line_no = 0;
    for (std::string_view line : split_lines(text)) {
      ++line_no;
      parse_line(line, line_no);
    }
    // The last entry has no following line that would close it.
    finish_value();
    return std::move(result_);
  }

 private:
  [[noreturn]] void fail(size_t line_no, const std::string& problem) const {
    throw IniError("The configuration file " + in_quotes(source_) + " cannot be parsed: line " +
                   std::to_string(line_no) + " " + problem + ".");
  }

  void parse_line(std::string_view line, size_t line_no) {
    if (!is_valid_utf8(line)) fail(line_no, "is not valid UTF-8 text");
    const std::string_view text = trim(line);
    if (text.empty()) {
      // Blank lines inside a value are kept; trailing ones are dropped when it ends.
      if (key_) value_lines_.emplace_back();
      return;
    }
    // Comment lines are skipped without ending a value that continues after them.
    if (text.front() == '#' || text.front() == ';') return;

    // Counted in characters, so a tab weighs the same as one space. After "  k = a" (indent 2), a
    // line at indent 3 or more continues the value, even if it looks like a header or an entry.
    const size_t indent = line.find_first_not_of(WHITESPACE);
    if (key_ && indent > key_indent_) {
      value_lines_.emplace_back(text);
      return;
    }
    // Must run before `section_` or `key_` changes, since the gathered value is stored under
    // whatever they hold now.
    finish_value();

    if (text.front() == '[') {
      if (text.size() < 3 || text.back() != ']')
        fail(line_no, "is not a valid section header: " + in_quotes(text));
      std::string name(text.substr(1, text.size() - 2));
      // Repeats are refused within one text; the same section in a later text is merged by
      // read_string().
      if (!seen_sections_.insert(name).second)
        fail(line_no, "repeats the section [" + name + "]");
      // Creates the section even if no entry follows, so an empty section still exists and can
      // inherit from DEFAULT.
      result_[name];
      section_ = std::move(name);
      return;
    }
    if (!section_) fail(line_no, "holds an entry before the first section header");

    // Whichever separator comes first wins: "k: a=b" has the key k and the value "a=b".
    const size_t sep = text.find_first_of("=:");
    if (sep == std::string_view::npos)
      fail(line_no, "is neither a section header, an entry nor a comment: " + in_quotes(text));
    std::string key = to_lower(trim(text.substr(0, sep)));
    if (key.empty()) fail(line_no, "holds an entry without a key: " + in_quotes(text));
    auto& entries = result_[*section_];
    if (entries.count(key))
      fail(line_no, "repeats the key " + in_quotes(key) + " of section [" + *section_ + "]");
    entries[key];
    key_ = std::move(key);
    key_indent_ = indent;
    // The first element is the text on the key's own line. It is empty for "k =", so a value that
    // starts on the next line begins with a line break.
    value_lines_.assign(1, std::string(trim(text.substr(sep + 1))));
  }

  void finish_value() {
    if (!key_) return;
    std::string value = join(value_lines_, "\n");
    // Removes the blank lines gathered after the last real one. For a value of nothing but white
    // space the search gives npos, and npos + 1 wraps to 0, which erases it all.
    value.erase(value.find_last_not_of(WHITESPACE) + 1);
    result_[*section_][*key_] = std::move(value);
    key_.reset();
    value_lines_.clear();
  }

  const std::string& source_;
  std::map<std::string, std::map<std::string, std::string>> result_;
  std::set<std::string> seen_sections_;
  std::optional<std::string> section_;
  std::optional<std::string> key_;
  size_t key_indent_ = 0;
  std::vector<std::string> value_lines_;
};

using Entries = std::map<std::string, std::string>;

// Resolves "%%" and "%(name)s" in `raw`, appending the result to `out`.
void expand(std::string_view raw, const Entries& vars, const std::string& what, int depth,
            std::string& out) {
  // get() starts at depth 1 and each reference adds one, so a chain of nine references still
  // resolves.
  if (depth > MAX_INTERPOLATION_DEPTH)
    throw IniError(what + " cannot be read: its references nest deeper than " +
                   std::to_string(MAX_INTERPOLATION_DEPTH) + " levels, at " + in_quotes(raw) + ".");
  size_t i = 0;
  while (i < raw.size()) {
    // All levels append to the same `out`, so this measures the whole result so far and stops a
    // widening expansion early.
    if (out.size() > MAX_INTERPOLATED_LENGTH)
      throw IniError(what + " cannot be read: its references expand to more than " +
                     std::to_string(MAX_INTERPOLATED_LENGTH) + " characters.");
    const size_t pct = raw.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, pct - i));
    const std::string_view rest = raw.substr(pct);
    // Handled before references, so "%%(a)s" yields the plain text "%(a)s".
    if (rest.size() > 1 && rest[1] == '%') {
      out += '%';
      i = pct + 2;
      continue;
    }
    // In "%(base)s/x" the bracket closes at 6, the name is the 4 characters from 2, and reading
    // resumes 8 further on, at "/x". A close at 2 means an empty name.
    const size_t close = rest.size() > 1 && rest[1] == '(' ? rest.find(')', 2)
                                                           : std::string_view::npos;
    if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
        rest[close + 1] != 's')
      throw IniError(what + " cannot be read: a \"%\" must be followed by \"%\" or " +
                     "\"(name)s\", but the value has " + in_quotes(rest) + ".");
    const std::string name = to_lower(rest.substr(2, close - 2));
    const auto it = vars.find(name);
    if (it == vars.end())
      throw IniError(what + " cannot be read: " + in_quotes(rest.substr(0, close + 2)) +
                     " refers to a key that is not set in this section or in " +
                     DEFAULT_SECTION + ".");
    // The referenced text is expanded by itself and its result is not scanned again: with a = 5%%,
    // "%(a)s" gives "5%" and that sign is final.
    expand(it->second, vars, what, depth + 1, out);
    i = pct + close + 2;
  }
}

std::string describe(const std::string& section, const std::string& key) {
  return "The setting " + in_quotes(key) + " in section [" + section + "]";
}

}  // namespace

void IniData::read_string(std::string_view text, const std::string& source) {
  // If this throws, the merge below has not begun and `sections` is unchanged.
  auto parsed = Parser(source).parse(text);
  for (auto& [name, entries] : parsed) {
    auto& target = sections[name];
    for (auto& [key, value] : entries) target[key] = std::move(value);
  }
}

void IniData::merge(const IniData& other) {
  for (const auto& [name, entries] : other.sections) {
    auto& target = sections[name];
    for (const auto& [key, value] : entries) target[key] = value;
  }
}

bool IniData::read_file(const std::string& path) {
  std::error_code ec;
  // The error_code overload answers false instead of throwing when the path cannot be examined,
  // which leaves the verdict to the read below.
  if (path.empty() || std::filesystem::is_directory(path, ec)) return false;
  std::string text;
  try {
    // Needs the namespace: a plain read_file here would name this method.
    text = nuv::read_file(path);
  } catch (const LocalIoError&) {
    return false;
  }
  read_string(text, path);
  return true;
}

bool IniData::has_section(const std::string& section) const {
  return section != DEFAULT_SECTION && sections.count(section);
}

bool IniData::has_option(const std::string& section, const std::string& key) const {
  if (!has_section(section)) return false;
  // Looks at raw entries, so get() may still throw for a key that is reported as present.
  const std::string k = to_lower(key);
  if (sections.at(section).count(k)) return true;
  const auto d = sections.find(DEFAULT_SECTION);
  return d != sections.end() && d->second.count(k);
}

std::optional<std::string> IniData::get(const std::string& section,
                                        const std::string& key) const {
  if (!has_section(section)) return std::nullopt;
  Entries vars;
  // References are resolved against this merged map too, so a DEFAULT value can use a key that the
  // section alone sets.
  if (const auto d = sections.find(DEFAULT_SECTION); d != sections.end()) vars = d->second;
  for (const auto& [k, v] : sections.at(section)) vars[k] = v;
  const auto it = vars.find(to_lower(key));
  if (it == vars.end()) return std::nullopt;
  std::string out;
  expand(it->second, vars, describe(section, it->first), 1, out);
  return out;
}

std::optional<bool> IniData::get_boolean(const std::string& section,
                                         const std::string& key) const {
  const auto text = get(section, key);
  if (!text) return std::nullopt;
  return parse_boolean(*text, describe(section, to_lower(key)));
}

std::optional<long long> IniData::get_integer(const std::string& section,
                                              const std::string& key) const {
  const auto text = get(section, key);
  if (!text) return std::nullopt;
  return parse_integer(*text, describe(section, to_lower(key)));
}

std::optional<double> IniData::get_decimal(const std::string& section,
                                           const std::string& key) const {
  const auto text = get(section, key);
  if (!text) return std::nullopt;
  return parse_decimal(*text, describe(section, to_lower(key)));
}

bool parse_boolean(const std::string& text, const std::string& what) {
  const std::string t = to_lower(text);
  if (t == "1" || t == "yes" || t == "true" || t == "on") return true;
  if (t == "0" || t == "no" || t == "false" || t == "off") return false;
  throw IniError(what + " is not a boolean: " + in_quotes(text) +
                 ". Use one of 1, yes, true, on, 0, no, false, off.");
}

long long parse_integer(const std::string& text, const std::string& what) {
  // An optional sign, then decimal digits only.
  try {
    return to_whole_number<long long>(text);
  } catch (const NumberError& e) {
    if (e.kind() == NumberError::Kind::not_a_number)
      throw IniError(what + " is not an integer: " + in_quotes(text) + ".");
    throw IniError(what + " is out of range: " + in_quotes(text) + ".");
  }
}

// The grammar is checked by hand because std::from_chars would also accept "inf" and "nan".
double parse_decimal(const std::string& text, const std::string& what) {
  // [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits]
  size_t i = 0;
  const size_t n = text.size();
  auto digits_at = [&](size_t& pos) {
    const size_t start = pos;
    while (pos < n && text[pos] >= '0' && text[pos] <= '9') ++pos;
    return pos - start;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point are counted together: "5." and ".5" have one each and pass,
  // "." has none and fails.
  size_t mantissa = digits_at(i);
  if (i < n && text[i] == '.') {
    ++i;
    mantissa += digits_at(i);
  }
  bool ok = mantissa > 0;
  if (ok && i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    ok = digits_at(i) > 0;
  }
  if (!ok || i != n) throw IniError(what + " is not a decimal number: " + in_quotes(text) + ".");
  // from_chars takes no leading "+", so it is stepped over.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  double value = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + n, value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: take the nearest value (infinity or zero).
    value = std::strtod(text.c_str(), nullptr);
  } else if (ec != std::errc() || end != text.data() + n) {
    throw IniError(what + " is not a decimal number: " + in_quotes(text) + ".");
  }
  return value;
}

}  // namespace nuv::config
