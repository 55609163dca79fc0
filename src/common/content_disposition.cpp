#include "common/content_disposition.h"

#include <algorithm>

#include "common/strings.h"

namespace nuv {
namespace {

// Blanks that HTTP allows around parameters.
constexpr std::string_view OPTIONAL_WHITESPACE = " \t";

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
  std::string_view value =
      trim(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos), OPTIONAL_WHITESPACE);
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
    const std::string_view name = trim(header.substr(pos, eq - pos), OPTIONAL_WHITESPACE);
    pos = eq + 1;
    pos = std::min(header.find_first_not_of(OPTIONAL_WHITESPACE, pos), header.size());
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
