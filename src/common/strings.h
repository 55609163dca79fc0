#pragma once
// Small text jobs used all over the program: trimming, reading whole numbers, comparing
// without regard to case, joining.

#include <charconv>
#include <concepts>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nuv {

// Blanks as the C locale's isspace knows them.
inline constexpr std::string_view WHITESPACE = " \t\n\v\f\r";

// `text` without the leading and trailing characters that are in `chars`.
std::string_view trim(std::string_view text, std::string_view chars = WHITESPACE);

// ASCII letters compared without regard to case: header names, schemes, protocol tokens.
bool equals_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);
// ASCII letters made lower case; other bytes stay.
std::string to_lower(std::string_view text);

// Text that is not a whole number, or one outside the range asked for.
class NumberError : public std::invalid_argument {
 public:
  enum class Kind { not_a_number, out_of_range };
  NumberError(Kind kind, std::string_view text);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

namespace strings_detail {

template <std::integral Int>
std::optional<NumberError::Kind> read_whole_number(std::string_view text, Int min, Int max, Int& out) {
  // A sign only where the range holds negative numbers; from_chars takes "-" but not "+".
  std::string_view digits = text;
  if constexpr (std::is_signed_v<Int>) {
    if (min < 0 && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      if (digits.front() == '+') text.remove_prefix(1);
      digits.remove_prefix(1);
    }
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return NumberError::Kind::not_a_number;
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && (value < min || value > max)))
    return NumberError::Kind::out_of_range;
  if (ec != std::errc() || end != text.data() + text.size()) return NumberError::Kind::not_a_number;
  out = value;
  return std::nullopt;
}

}  // namespace strings_detail

// A whole number in decimal within [min, max]: digits alone, after a sign ("+" or "-") only
// when `min` is negative; no blanks. Nothing for any other text.
template <std::integral Int>
std::optional<Int> parse_whole_number(std::string_view text, Int min = std::numeric_limits<Int>::min(),
                                      Int max = std::numeric_limits<Int>::max()) {
  Int value{};
  if (strings_detail::read_whole_number(text, min, max, value)) return std::nullopt;
  return value;
}

// The same, for callers that tell the two faults apart: throws NumberError.
template <std::integral Int>
Int to_whole_number(std::string_view text, Int min = std::numeric_limits<Int>::min(),
                    Int max = std::numeric_limits<Int>::max()) {
  Int value{};
  if (const auto fault = strings_detail::read_whole_number(text, min, max, value)) throw NumberError(*fault, text);
  return value;
}

// The parts with `separator` between them, each passed through `project` first.
template <class Range, class Project = std::identity>
std::string join(const Range& parts, std::string_view separator, Project project = {}) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    first = false;
    out += std::invoke(project, part);
  }
  return out;
}

}  // namespace nuv
