#include "common/rate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace nuv {

std::optional<std::int64_t> parse_rate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double unit = 1;
  switch (std::tolower(static_cast<unsigned char>(text.back()))) {
    case 'k': unit = 1024.0; break;
    case 'm': unit = 1024.0 * 1024; break;
    case 'g': unit = 1024.0 * 1024 * 1024; break;
    default: break;
  }
  if (unit != 1) text.remove_suffix(1);
  // Digits with at most one point; no sign, exponent or blanks.
  bool digit = false, point = false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  const double bytes = std::stod(std::string(text)) * unit;
  // Far beyond any link, and still exact in the integer libcurl takes.
  if (!(bytes < 9.0e15)) return std::nullopt;
  if (bytes == 0) return 0;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(bytes));
}

std::int64_t rate_share(std::int64_t cap, long long connections) {
  if (cap <= 0) return 0;
  return std::max<std::int64_t>(1, cap / std::max(1LL, connections));
}

std::string rate_cap_line(std::int64_t cap, long long connections) {
  const std::string share = std::to_string(rate_share(cap, connections)) + " bytes per second";
  if (connections <= 1) return "Rate cap: " + share + " for the one connection";
  return "Rate cap: " + share + " for each of " + std::to_string(connections) + " connections";
}

}  // namespace nuv
