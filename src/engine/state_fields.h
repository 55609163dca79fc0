#pragma once
// The fields that the state file and the state journal share: byte offsets and chunk digests.

#include <charconv>
#include <cstdint>
#include <string_view>

namespace nuv::engine {

// A whole, non-negative number and nothing else.
inline bool parse_offset(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out >= 0;
}

// 32 lowercase hexadecimal digits, as every digest the program records.
inline bool is_md5_hex(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace nuv::engine
