/*
 * Trims, compares and lowercases text byte by byte, without consulting the locale, and builds the
 * message of NumberError.
 */
#include "common/strings.h"

namespace nuv {

namespace {

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 sequences stay intact.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim(std::string_view text, std::string_view chars) {
  const size_t begin = text.find_first_not_of(chars);
  // Nothing is left to keep; substr would throw if given npos as its start.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // The size check comes first so that a text shorter than the prefix is refused without
  // comparing.
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

NumberError::NumberError(Kind kind, std::string_view text)
    : std::invalid_argument((kind == Kind::not_a_number ? "not a whole number: '" : "out of range: '") +
                            std::string(text) + "'"),
      kind_(kind) {}

}  // namespace nuv
