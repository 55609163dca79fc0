#pragma once
// A transfer rate as written on the command line or in a configuration file: a number of
// bytes per second, optionally with a fraction and a suffix K, M or G (powers of 1024, either
// case). "0" means no cap.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// Bytes per second; nothing for text that is not a rate (empty, negative, unknown suffix).
std::optional<std::int64_t> parse_rate(std::string_view text);
// One connection's share when `connections` may run at once: the sum stays within the cap.
// 0 (no cap) stays 0; a cap never shrinks to nothing.
std::int64_t rate_share(std::int64_t cap, long long connections);
// The debug line that tells the cap of each of `connections` open at once.
std::string rate_cap_line(std::int64_t cap, long long connections);

}  // namespace nuv
