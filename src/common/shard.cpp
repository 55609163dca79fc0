/*
 * Parses "K/N" and decides from an id's bytes alone which part it belongs to.
 */
#include "common/shard.h"

#include <cstdint>

#include "common/strings.h"

namespace nuv {

std::optional<Shard> parse_shard(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The minimum of 1 rules out zero and also any sign.
  const auto index = parse_whole_number<int>(text.substr(0, slash), 1);
  const auto count = parse_whole_number<int>(text.substr(slash + 1), 1);
  if (!index || !count || *index > *count) return std::nullopt;
  return Shard{*index, *count};
}

bool in_shard(std::string_view id, const Shard& shard) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : id) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Remainders start at 0 and indexes at 1. The count must not be 0, which parse_shard ensures.
  return hash % static_cast<std::uint64_t>(shard.count) == static_cast<std::uint64_t>(shard.index - 1);
}

}  // namespace nuv
