#pragma once
// Built-in defaults of the settings, the table of settings with their types, and a few
// constants shared by the download and upload commands.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/transfer_sizes.h"
#include "common/value.h"
#include "config/converters.h"

namespace nuv::config {

// Name of the per-user configuration file in the home directory.
inline constexpr const char* USER_CONFIG_FILE_NAME = ".config.kzm";

// The per-user configuration file: USER_CONFIG_FILE_NAME in the home directory ($HOME, else
// the password database). Worked out at each call so that a changed HOME is honoured; empty
// when no home directory can be found.
std::string user_default_config_location();

// The number of processors the system reports, at most 8 (at least 1).
long long processes();

inline constexpr long long UPLOAD_PART_SIZE = 1073741824; // 1 GiB

// Regular expression (ECMAScript) of the notice file a grouped download may hold about
// superseded files; searched for anywhere in a member's name.
inline constexpr const char* SUPERSEDED_INFO_FILENAME_TEMPLATE = R"(superseded_files[\d._]+.txt)";

// The built-in service address (a build-time setting).
inline constexpr const char* DEFAULT_SERVER = NUV_DEFAULT_SERVER;

// Size: a number of bytes, read by the command line's converter of that option (K, M, G).
enum class SettingType { Text, Integer, Decimal, Boolean, Size };

struct SettingGetter {
  std::string_view name;
  SettingType type;
  // Size only: the converter the command line reads the same option with.
  Value (*convert)(const std::string& text) = nullptr;
};

// Every setting a configuration file may hold, in display order, with the type its text
// is read as.
inline constexpr std::array<SettingGetter, 20> setting_getters{{
    {"server", SettingType::Text},
    {"http_chunk_size", SettingType::Size, positive_size},
    {"upload_part_size", SettingType::Size, non_negative_size},
    {"save_interval", SettingType::Size, non_negative_size},
    {"dir", SettingType::Text},
    {"n_processes", SettingType::Integer},
    {"retry_amount", SettingType::Integer},
    {"wait_time", SettingType::Decimal},
    {"no_segment_md5sums", SettingType::Boolean},
    {"no_file_md5sum", SettingType::Boolean},
    {"no_verify", SettingType::Boolean},
    {"no_related_files", SettingType::Boolean},
    {"no_annotations", SettingType::Boolean},
    {"no_auto_retry", SettingType::Boolean},
    {"insecure", SettingType::Boolean},
    {"disable_multipart", SettingType::Boolean},
    {"path", SettingType::Text},
    {"latest", SettingType::Boolean},
    {"limit_rate", SettingType::Text},
    {"report", SettingType::Text},
}};

// The built-in defaults as groups "common", "download", "upload", in that order. Each call
// builds fresh copies, so callers may change what they get.
std::vector<std::pair<std::string, ValueMap>> defaults();
// One group of defaults() by name; empty for a name that is not a group.
ValueMap default_group(const std::string& group);

}  // namespace nuv::config
