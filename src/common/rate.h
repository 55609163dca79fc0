#pragma once
// A transfer rate as written on the command line or in a configuration file: a number of
// bytes per second, optionally with a fraction and a suffix K, M or G (powers of 1024, either
// case). "0" means no cap.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace nuv {

// Bytes per second; nothing for text that is not a rate (empty, negative, unknown suffix).
std::optional<std::int64_t> parse_rate(std::string_view text);
// The command-line converter: the rate as an integer; std::invalid_argument for other text.
Value rate_value(const std::string& text);
// A setting's rate: an integer as it stands, a text parsed; nothing when unset or not a rate.
std::optional<std::int64_t> rate_setting(const Value* value);
// Null when the setting is unset or a rate; else the message that refuses it, naming the
// option (a configuration file's text does not pass the command line's check).
std::optional<std::string> rate_setting_fault(const Value* value);
// One connection's share when `connections` may run at once: the sum stays within the cap.
// 0 (no cap) stays 0; a cap never shrinks to nothing.
std::int64_t rate_share(std::int64_t cap, long long connections);

}  // namespace nuv
