#pragma once
// One of N disjoint parts of a list of ids, so that N machines can share one manifest without
// talking to each other: every machine computes the same part for an id.

#include <optional>
#include <string_view>

namespace nuv {

struct Shard {
  int index = 1;  // K of "K/N", from 1
  int count = 1;  // N
};

// "K/N" with 1 <= K <= N; nothing for any other text.
std::optional<Shard> parse_shard(std::string_view text);
// Whether `id` belongs to the shard: a stable hash of its bytes (FNV-1a, 64 bits) modulo N.
bool in_shard(std::string_view id, const Shard& shard);

}  // namespace nuv
