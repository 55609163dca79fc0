// The configuration files: parsing, then every value read as text, boolean, integer and
// decimal, with interpolation.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "check.h"
#include "config/ini.h"

using nuv::config::IniData;
using nuv::config::IniError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  IniData ini;
  try {
    ini.read_string(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.ini");
  } catch (const IniError&) {
    FUZZ_CHECK(ini.sections.empty());  // all or nothing
    return 0;
  }
  const auto defaults = ini.sections.find(nuv::config::DEFAULT_SECTION);
  for (const auto& named : ini.sections) {
    const std::string& section = named.first;
    if (!ini.has_section(section)) continue;
    auto read_all = [&](const std::string& key) {
      FUZZ_CHECK(ini.has_option(section, key));
      try {
        FUZZ_CHECK(ini.get(section, key).has_value());
      } catch (const IniError&) {
        return;  // bad interpolation: every typed read fails the same way
      }
      try { ini.get_boolean(section, key); } catch (const IniError&) {}
      try { ini.get_integer(section, key); } catch (const IniError&) {}
      try { ini.get_decimal(section, key); } catch (const IniError&) {}
    };
    for (const auto& entry : named.second) read_all(entry.first);
    if (defaults != ini.sections.end())
      for (const auto& entry : defaults->second) read_all(entry.first);
  }
  return 0;
}
