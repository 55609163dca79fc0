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
// Smallest range a worker out of work takes over from a busy one; less for a taker whose
// rate would take longer than TAKE_OVER_PIECE_SECONDS over it, down to MIN_TAKEOVER_FLOOR_BYTES,
// so that on a slow link a range's last megabytes can still be shared.
inline constexpr std::int64_t MIN_TAKEOVER_BYTES = MB;
inline constexpr std::int64_t MIN_TAKEOVER_FLOOR_BYTES = 256 * 1024;
// A piece taken over from a range that is still delivering lasts at most this long at the
// taker's rate, so the rest of a slow range is shared out among the free workers.
inline constexpr double TAKE_OVER_PIECE_SECONDS = 4.0;
// A worker that found nothing to take over looks again this often while other ranges run, and
// takes only from ranges whose rate was measured for TAKE_OVER_SETTLED_SECONDS.
inline constexpr double TAKE_OVER_LOOK_SECONDS = 0.1;
inline constexpr double TAKE_OVER_SETTLED_SECONDS = 1.0;
// A request that has brought no byte for this long is taken over whole.
inline constexpr double TAKE_OVER_STALLED_SECONDS = 2.0;
// Once a worker knows its rate and the link's round trip, a request asks for at least this
// many round trips of bytes at that rate (queued segments taken together), so the round trip
// between two requests costs little; never more than MAX_REQUEST_BYTES, nor more than the
// worker's share of what is still queued.
inline constexpr double REQUEST_ROUND_TRIPS = 8.0;
inline constexpr std::int64_t MAX_REQUEST_BYTES = 64 * MB;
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
