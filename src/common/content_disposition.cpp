#include "common/content_disposition.h"

#include <cctype>

namespace nuv {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Reads a quoted string starting at the opening quote; `pos` ends past the closing quote.
std::string read_quoted(std::string_view text, std::size_t& pos) {
  std::string out;
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      break;
    }
    if (c == '\\' && pos + 1 < text.size()) ++pos;
    out += text[pos];
  }
  return out;
}

// A bare value ends at ';' or at an '=' (which no token may contain); some senders wrap
// it in single quotes, which are not part of the name.
std::string read_bare(std::string_view text, std::size_t& pos) {
  const std::size_t end = text.find_first_of(";=", pos);
  std::string_view value = trim(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
  pos = end == std::string_view::npos ? text.size() : end;
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

std::optional<std::string> content_disposition_filename(std::string_view header) {
  std::optional<std::string> found;
  std::size_t pos = header.find(';');  // the disposition type comes first
  while (pos != std::string_view::npos && pos < header.size()) {
    ++pos;  // past ';'
    const std::size_t eq = header.find('=', pos);
    const std::size_t semi = header.find(';', pos);
    if (eq == std::string_view::npos) break;
    if (semi != std::string_view::npos && semi < eq) {  // a parameter without a value
      pos = semi;
      continue;
    }
    const std::string_view name = trim(header.substr(pos, eq - pos));
    pos = eq + 1;
    while (pos < header.size() && is_space(header[pos])) ++pos;
    std::string value = pos < header.size() && header[pos] == '"' ? read_quoted(header, pos)
                                                                  : read_bare(header, pos);
    // The last filename wins, as with repeated headers.
    if (equals_ignoring_case(name, "filename")) found = std::move(value);
    pos = header.find(';', pos);
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace nuv
