#pragma once
// The built-in sizes of a download: the engine falls back on them, and the settings offer them
// as defaults, so both take them from here.

namespace nuv {

inline constexpr long long HTTP_CHUNK_SIZE = 1048576;   // 1 MiB asked per request
inline constexpr long long SAVE_INTERVAL = 1073741824;  // 1 GiB between state saves

}  // namespace nuv
