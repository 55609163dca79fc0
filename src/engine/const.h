#pragma once
// Engine constants and defaults.

#include <cstdint>

#include "common/transfer_sizes.h"

namespace nuv::engine {

// The folder beside a file's own that holds the state files of the files in it.
inline constexpr const char* STATE_FOLDER = "logs";

inline constexpr std::int64_t MB = 1048576;
inline constexpr std::int64_t GB = 1073741824;
// The built-in chunk and save sizes, which the settings offer as their defaults.
using nuv::HTTP_CHUNK_SIZE;
using nuv::SAVE_INTERVAL;
// Longest time new chunks wait before they are appended to the state journal: what a kill can
// cost beyond the requests in flight.
inline constexpr double STATE_SAVE_SECONDS = 2.0;
// Segments shrink towards the end of the file down to this length, so the last ones to arrive
// are short and the whole-file digest, which follows the completed prefix, has little left to
// hash when the last byte lands.
inline constexpr std::int64_t MIN_SEGMENT_BYTES = 4 * MB;
// Smallest range a worker out of work takes over from a busy one.
inline constexpr std::int64_t MIN_TAKEOVER_BYTES = MB;
// Seconds; connect time-out and longest wait for data of every engine request.
inline constexpr long REQUEST_TIMEOUT_SECONDS = 60;
// Attempts that deliver no byte, per range: the first and this many retries. Attempts that
// deliver bytes are progress and do not count; a range keeps its count when another worker
// takes it over.
inline constexpr int SEGMENT_RETRIES = 5;
// A file may lose this many stall limits (60 s each by default) in a run to answers that fail,
// stall, trickle or ask to wait, counted as if its workers lost them together.
inline constexpr int FILE_TIME_STALL_LIMITS = 10;
// Bytes an attempt cut short must deliver per second of its time to cost the file nothing.
inline constexpr double PROGRESS_BYTES_PER_SECOND = 64 * 1024;
// Pause before a segment's next attempt: doubles from the base up to the cap. Kept short, since
// each retry asks only for the bytes still missing.
inline constexpr double SEGMENT_RETRY_BASE_SECONDS = 0.5;
inline constexpr double SEGMENT_RETRY_CAP_SECONDS = 2.0;

}  // namespace nuv::engine
