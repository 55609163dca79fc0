/*
 * Turns rate and shard text into setting values. The command-line converters throw on bad text,
 * while rate_setting returns nothing and rate_setting_fault turns that into a message.
 */
#include "config/converters.h"

#include <stdexcept>

#include "common/rate.h"
#include "common/shard.h"

namespace nuv::config {

Value rate_value(const std::string& text) {
  const auto rate = parse_rate(text);
  if (!rate) throw std::invalid_argument("not a rate: " + text);
  return static_cast<long long>(*rate);
}

std::optional<std::int64_t> rate_setting(const Value* value) {
  if (!value) return std::nullopt;
  if (const auto* i = std::get_if<long long>(value)) {
    // A negative integer is refused like unparsable text.
    if (*i < 0) return std::nullopt;
    return *i;
  }
  if (const auto* s = std::get_if<std::string>(value)) return parse_rate(*s);
  return std::nullopt;
}

std::optional<std::string> rate_setting_fault(const Value* value) {
  // Null needs its own test, since rate_setting gives nothing both for null and for a bad rate.
  if (!value || is_null(*value) || rate_setting(value)) return std::nullopt;
  const auto* text = std::get_if<std::string>(value);
  // A refused value that is not text, such as -5, is shown as '-'.
  return "argument --limit-rate: invalid value: '" + (text ? *text : std::string("-")) + "'";
}

Value shard_value(const std::string& text) {
  if (!parse_shard(text)) throw std::invalid_argument("not a shard: " + text);
  return text;
}

}  // namespace nuv::config
