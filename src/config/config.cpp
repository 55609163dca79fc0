#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/stat.h>

#include "config/defaults.h"
#include "log/log.h"

namespace nuv::config {

namespace {

// Returns a pointer into the setting_getters table, or null for a name outside it, which
// get_setting treats as an invalid setting.
const SettingGetter* find_getter(const std::string& option) {
  for (const auto& g : setting_getters)
    if (g.name == option) return &g;
  return nullptr;
}

// Decides whether a built-in default is strong enough to stop the fallback. Text counts by being
// non-empty, so "0" is truthy, and null reaches the final false.
bool truthy(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<long long>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) return !l->empty();
  if (const auto* f = std::get_if<std::shared_ptr<OpenedFile>>(&v)) return *f != nullptr;
  return false;
}

Value read_typed(const IniData& ini, const std::string& section, const SettingGetter& getter) {
  const std::string key(getter.name);
  switch (getter.type) {
    case SettingType::Boolean: return *ini.get_boolean(section, key);
    case SettingType::Integer: return *ini.get_integer(section, key);
    case SettingType::Decimal: return *ini.get_decimal(section, key);
    case SettingType::Size: {
      const std::string text = *ini.get(section, key);
      try {
        return getter.convert(text);
      } catch (const ArgumentTypeError& e) {
        throw ConfigError("The setting \"" + key + "\" in section [" + section + "] " + e.what() + ".");
      }
    }
    case SettingType::Text: break;
  }
  return *ini.get(section, key);
}

std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string folded(std::string text) {
  for (char& c : text) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Options of the command line that people write into configuration files.
const char* command_line_only(const std::string& key) {
  static const std::pair<const char*, const char*> options[] = {
      {"token_file", "-t/--token-file"}, {"token", "-t/--token-file"}, {"quiet", "-q"},
      {"debug", "--debug"}, {"log_file", "--log-file"}, {"color_off", "--color_off"},
      {"manifest", "-m/--manifest"}, {"shard", "--shard"}, {"yes", "--yes"}};
  const std::string k = folded(key);
  for (const auto& [name, option] : options)
    if (k == name) return option;
  return nullptr;
}

std::vector<std::string> setting_names() {
  std::vector<std::string> names;
  for (const auto& g : setting_getters) names.emplace_back(g.name);
  return names;
}

}  // namespace

std::string nearest_name(const std::string& name, const std::vector<std::string>& known) {
  const std::string n = folded(name);
  std::string best;
  std::size_t best_distance = 3;  // at most two slips, and fewer than half the name
  for (const auto& k : known) {
    const std::size_t d = edit_distance(n, folded(k));
    if (d < best_distance && 2 * d < k.size()) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

NUVClientConfigShared::NUVClientConfigShared(std::optional<std::string> path) {
  try {
    read(user_default_config_location(), false);
    if (path) read(*path, true);
  } catch (const IniError& e) {
    throw ConfigError(e.what());
  }
}

void NUVClientConfigShared::read(const std::string& path, bool given) {
  IniData file;
  if (!file.read_file(path)) {
    if (given) {
      struct stat st {};
      const int error = ::stat(path.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EACCES);
      warnings_.push_back("The configuration file '" + path + "' given with --config cannot be read (" +
                          std::strerror(error) + "): none of its settings apply. Check the path.");
    }
    return;
  }
  // A key that only serves others as "%(key)s" is read through them.
  const auto referred = [&file](const std::string& key) {
    const std::string reference = "%(" + key + ")s";
    for (const auto& [section, entries] : file.sections)
      for (const auto& [k, value] : entries)
        if (value.find(reference) != std::string::npos) return true;
    return false;
  };
  static const std::vector<std::string> sections = {"download", "upload"};
  static const std::vector<std::string> keys = setting_names();
  for (const auto& [section, entries] : file.sections) {
    if (section != DEFAULT_SECTION && std::find(sections.begin(), sections.end(), section) == sections.end()) {
      std::string message = "The configuration file '" + path + "' has a section [" + section +
                            "] that is not read (only [download], [upload] and [DEFAULT] are): its entries are ignored.";
      if (const std::string near = nearest_name(section, sections); !near.empty())
        message += " Did you mean [" + near + "]?";
      warnings_.push_back(std::move(message));
      continue;
    }
    for (const auto& entry : entries) {
      const std::string& key = entry.first;
      if (std::find(keys.begin(), keys.end(), key) != keys.end() || referred(key)) continue;
      std::string message = "The configuration file '" + path + "' has a key \"" + key + "\" in section [" +
                            section + "] that no setting knows: it is ignored.";
      if (const std::string near = nearest_name(key, keys); !near.empty()) {
        message += " Did you mean \"" + near + "\"?";
      } else if (const char* option = command_line_only(key)) {
        message += " It is given on the command line, with " + std::string(option) + ".";
      }
      warnings_.push_back(std::move(message));
    }
  }
  config_.merge(file);
}

Value NUVClientConfigShared::get_setting(const std::string& section,
                                         const std::string& option) const {
  auto& log = nuv::log::get_logger("nuv-client");
  const SettingGetter* getter = find_getter(option);
  if (!getter) {
    NUV_DEBUG(log, "Invalid setting \"" + option + "\"");
  } else if (!config_.has_section(section)) {
    NUV_DEBUG(log, "No section named \"" + section + "\" found");
  } else if (!config_.has_option(section, option)) {
    NUV_DEBUG(log, "Setting named \"" + option + "\" not found in section \"" + section + "\"");
  } else {
    try {
      return read_typed(config_, section, *getter);
    } catch (const IniError& e) {
      throw ConfigError(e.what());
    }
  }

  // A built-in false or 0 of the section's group gives way to a "common" default.
  const ValueMap group = default_group(section);
  // A value read from a file has already returned above, so an explicit 0 or false in a file is
  // not subject to this truthiness test.
  if (const Value* v = group.find(option); v && truthy(*v)) return *v;
  const ValueMap common = default_group("common");
  if (const Value* v = common.find(option)) return *v;
  return {};
}

ValueMap NUVClientConfigShared::to_dict(const std::string& section) const {
  ValueMap result = default_group(section);
  for (const auto& getter : setting_getters) {
    const std::string name(getter.name);
    Value value = get_setting(section, name);
    // Null must not overwrite the map: get_setting gives null for a default such as no_verify =
    // false, and skipping it keeps the false copied from the group. Settings the group lacks are
    // appended in table order.
    if (!is_null(value)) result.set(name, std::move(value));
  }
  return result;
}

std::string NUVClientConfigShared::to_display_string(const std::string& section) const {
  const ValueMap map = to_dict(section);
  std::string lines;
  for (const auto& [key, value] : map.entries()) {
    if (!lines.empty()) lines += '\n';
    lines += key + " = " + display_value(value);
  }
  return "[" + section + "]\n" + lines + "\n";
}

// Null, lists and opened files have no text form here and show as "None".
std::string display_value(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const auto* i = std::get_if<long long>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return format_decimal(*d);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return "None";
}

std::string format_decimal(double value) {
  // Non-finite values must leave early, because their text has no 'e' for the exponent search
  // below to find.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // Shortest round-trip digits, in scientific form "d.ddde±XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // Skips the 'e' itself; atoi accepts the sign and leading zeros, so "-05" becomes -5.
  const int exponent = std::atoi(sci.c_str() + e + 1);
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  // For 42.5 the scientific text is "4.25e+01": digits "425" and exponent 1 put the point after
  // two digits.
  if (exponent >= -4 && exponent < 16) {
    std::string out;
    if (exponent < 0) {
      // 0.0001 has digits "1" and exponent -4, so three zeros go between the point and the digit.
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
      const size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        // Too few digits for the integer part: 100000 has digits "1" and exponent 5, so five zeros
        // are added before ".0".
        out = digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  const int abs_exp = exponent < 0 ? -exponent : exponent;
  out += exponent < 0 ? "e-" : "e+";
  // Pads the exponent to at least two digits, as in "1e-05"; three-digit exponents stay as they
  // are.
  if (abs_exp < 10) out += '0';
  out += std::to_string(abs_exp);
  return sign + out;
}

}  // namespace nuv::config
