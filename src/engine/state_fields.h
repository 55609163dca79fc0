#pragma once
// The fields that the state file and the state journal share: byte offsets and chunk digests.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/strings.h"
#include "engine/range_set.h"

namespace nuv::engine {

// A whole, non-negative number and nothing else.
inline bool parse_offset(std::string_view text, std::int64_t& out) {
  const auto value = parse_whole_number<std::int64_t>(text, 0);
  if (value) out = *value;
  return value.has_value();
}

// 32 lowercase hexadecimal digits, as every digest the program records.
inline bool is_digest_hex(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The digest field of a chunk line: written only for chunks hashed with the kind the format
// names; a chunk kept unchecked from an earlier release's state goes without.
inline std::string digest_field(const ByteRange& chunk, DigestKind format_kind) {
  return chunk.digest && chunk.digest_kind == format_kind ? *chunk.digest : std::string("-");
}

}  // namespace nuv::engine
