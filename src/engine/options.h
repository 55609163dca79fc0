#pragma once
// The engine's settings: one value, handed to the transfer client, every stream and every
// producer. Nothing in the engine keeps settings of its own beyond the copy it was given.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/const.h"

namespace nuv::engine {

// Child processes (Linux and other systems) or threads (macOS, Windows); AUTO picks by platform.
enum class WorkerKind { AUTO, THREADS, PROCESSES };

struct EngineOptions {
  // Certificate check of every request of a download (--no-verify turns it off for all).
  bool verify = true;
  // Sent as X-Auth-Token with information and range requests; never logged.
  std::optional<std::string> token;
  // A segment's body is written and reported in pieces of this many bytes.
  std::int64_t http_chunk_size = HTTP_CHUNK_SIZE;
  // Each chunk report carries a digest of its bytes, and resumes verify the recorded chunks.
  bool segment_md5sums = true;
  // The whole file is checked against the server's MD5 after the download.
  bool file_md5sum = true;
  // Bytes of completed chunks between two saves of the state file.
  std::int64_t save_interval = SAVE_INTERVAL;
  // Longest wait before new chunks are appended to the state journal.
  double state_save_seconds = STATE_SAVE_SECONDS;
  // Workers for files of at least 0.01 GB; smaller files use one.
  int n_procs = 1;
  WorkerKind workers = WorkerKind::AUTO;
  // Each file draws its own bars; off for files fetched side by side, where the caller
  // shows one bar for them all.
  bool progress_bars = true;
  // The whole run's bytes per second, shared by the connections open at once: a file's
  // workers, times the files fetched side by side; 0: no cap.
  std::int64_t limit_rate = 0;
  // Files fetched side by side by one client, each with its own connections.
  int files_at_once = 1;
  long connect_timeout_seconds = REQUEST_TIMEOUT_SECONDS;
  long read_timeout_seconds = REQUEST_TIMEOUT_SECONDS;
  // The download folder ("~" already expanded); each file gets a folder below it named by its
  // URL. Empty means the current working directory.
  std::string directory;
};

// The options as the engine uses them: a chunk size and a save interval of at least one byte
// (a zero or negative chunk size means the default), an empty folder made the current one.
EngineOptions normalised(EngineOptions options);

// Worker count for a file: 1 below 0.01 GB, else n_procs (at least 1).
int workers_for_size(std::int64_t size, int n_procs);

// Connections open at once for a file of this size (unknown: one whole body), counted over
// the files fetched side by side.
long long open_connections(const EngineOptions& options, std::optional<std::int64_t> size);

// One connection's share of the run's cap while a file of this size is fetched (0: no cap):
// one connection gets the whole cap, eight get an eighth each.
std::int64_t connection_rate(const EngineOptions& options, std::optional<std::int64_t> size = std::nullopt);

}  // namespace nuv::engine
