#pragma once
// The INI dialect of the configuration files: "[section]" headers (case-sensitive names),
// "key = value" or "key: value" entries (keys compared in lower case), continuation lines
// indented deeper than their key, "#" and ";" comment lines, a "DEFAULT" section whose
// entries every other section inherits, and "%%" / "%(name)s" interpolation on read.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nuv::config {

// A file that cannot be parsed, or a value that cannot be read as asked. The message is a
// finished sentence naming the file and line, or the section, key and offending text.
class IniError : public std::runtime_error {
 public:
  explicit IniError(const std::string& message) : std::runtime_error(message) {}
};

inline constexpr const char* DEFAULT_SECTION = "DEFAULT";
// Nested "%(name)s" references deeper than this are refused (this also stops cycles).
inline constexpr int MAX_INTERPOLATION_DEPTH = 10;
// A value longer than this once its references are resolved is refused: a few lines that each
// name the one before several times would otherwise expand to gigabytes.
inline constexpr std::size_t MAX_INTERPOLATED_LENGTH = 1 << 20;

struct IniData {
  // section name -> (lower-case key -> raw text); "DEFAULT" kept as its own section.
  std::map<std::string, std::map<std::string, std::string>> sections;

  // Parses `text` and merges it in: sections merge, and for the same section and key the
  // new text's entry replaces the old one. `source` names the text in error messages.
  // All or nothing: on IniError nothing is merged.
  void read_string(std::string_view text, const std::string& source);
  // Reads a file the same way. Returns false, changing nothing, when it cannot be opened
  // (missing, unreadable, a directory); throws IniError when it opens but does not parse.
  bool read_file(const std::string& path);

  // Merges `other` in as read_string does: for the same section and key, `other` wins.
  void merge(const IniData& other);

  // A section of the files; "DEFAULT" does not count as one.
  bool has_section(const std::string& section) const;
  // True when the section exists and it, or DEFAULT, holds the key.
  bool has_option(const std::string& section, const std::string& key) const;

  // The value with "%%" and "%(name)s" resolved; nullopt when the section or key is absent.
  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  std::optional<bool> get_boolean(const std::string& section, const std::string& key) const;
  std::optional<long long> get_integer(const std::string& section, const std::string& key) const;
  std::optional<double> get_decimal(const std::string& section, const std::string& key) const;
};

// Conversions of a value's text, as the typed getters use them. They throw IniError whose
// message starts with `what` (for example "The setting \"x\" in section [download]").
bool parse_boolean(const std::string& text, const std::string& what);
long long parse_integer(const std::string& text, const std::string& what);
double parse_decimal(const std::string& text, const std::string& what);

}  // namespace nuv::config
