#pragma once
// The one UTF-8 decoder: strict (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <optional>
#include <string_view>

namespace nuv {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken from the text, 1 to 4
};

// Decodes the code point that starts at `pos`; nothing when the bytes there are not a
// complete, well-formed sequence (or `pos` is at or past the end).
std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

}  // namespace nuv
