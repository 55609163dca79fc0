#pragma once
// The command-line converters and setting readers of values whose text common/ parses: a
// transfer rate (--limit-rate) and a shard (--shard).

#include <cstdint>
#include <optional>
#include <string>

#include "common/value.h"

namespace nuv::config {

// The command-line converter: the rate as an integer; std::invalid_argument for other text.
Value rate_value(const std::string& text);
// A setting's rate: an integer as it stands, a text parsed; nothing when unset or not a rate.
std::optional<std::int64_t> rate_setting(const Value* value);
// Null when the setting is unset or a rate; else the message that refuses it, naming the
// option (a configuration file's text does not pass the command line's check).
std::optional<std::string> rate_setting_fault(const Value* value);

// The command-line converter: the text itself when it is a shard; else ArgumentTypeError
// saying how K and N count.
Value shard_value(const std::string& text);

// Command-line converters of counts: a whole number of at least 1 (connections) or at least 0
// (retries, where 0 means none). ArgumentTypeError saying so for other text.
Value positive_count(const std::string& text);
Value non_negative_count(const std::string& text);
// Command-line converters of sizes in bytes, with the suffixes of a rate (K, M, G in powers of
// 1024): at least one byte, or at least 0 where 0 has a meaning of its own.
Value positive_size(const std::string& text);
Value non_negative_size(const std::string& text);

}  // namespace nuv::config
