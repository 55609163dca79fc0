#include "config/converters.h"

#include <stdexcept>

#include "common/rate.h"
#include "common/shard.h"
#include "common/strings.h"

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
  if (!parse_shard(text))
    throw ArgumentTypeError("'" + text + "' is not a shard: give K/N with whole numbers, K counting from 1 to N (1/4, 2/4, 3/4, 4/4)");
  return text;
}

namespace {

Value count_at_least(const std::string& text, long long min) {
  const auto v = parse_whole_number<long long>(trim(text));
  if (!v || *v < min)
    throw ArgumentTypeError("must be a whole number of " + std::to_string(min) + " or more, not '" + text + "'" +
                                 (min == 0 ? " (0: no retry)" : ""));
  return *v;
}

Value size_at_least(const std::string& text, long long min) {
  const auto v = parse_rate(trim(text));
  if (!v || *v < min)
    throw ArgumentTypeError("must be a number of bytes, " + std::to_string(min) +
                                 " or more, optionally with a suffix K, M or G (powers of 1024), not '" + text + "'");
  return static_cast<long long>(*v);
}

}  // namespace

Value positive_count(const std::string& text) { return count_at_least(text, 1); }
Value non_negative_count(const std::string& text) { return count_at_least(text, 0); }
Value positive_size(const std::string& text) { return size_at_least(text, 1); }
Value non_negative_size(const std::string& text) { return size_at_least(text, 0); }

}  // namespace nuv::config
