#pragma once
// Engine constants and defaults.

#include <cstdint>

namespace nuv::florn {

inline constexpr std::int64_t MB = 1048576;
inline constexpr std::int64_t GB = 1073741824;
inline constexpr std::int64_t HTTP_CHUNK_SIZE = MB;
inline constexpr std::int64_t SAVE_INTERVAL = GB;
// Seconds; connect time-out and longest wait for data of every engine request.
inline constexpr long MAX_TIMEOUT = 60;
// Attempts per segment: the first and this many retries.
inline constexpr int SEGMENT_RETRIES = 5;

}  // namespace nuv::florn
