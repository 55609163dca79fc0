/*
 * Replaces unusable settings with working ones and splits the rate cap between connections.
 */
#include "engine/options.h"

#include <filesystem>

#include "common/rate.h"

namespace nuv::engine {

EngineOptions normalised(EngineOptions options) {
  if (options.http_chunk_size <= 0) options.http_chunk_size = HTTP_CHUNK_SIZE;
  if (options.save_interval <= 0) options.save_interval = 1;
  // Fixed here, so a later change of working directory does not move it.
  if (options.directory.empty()) options.directory = std::filesystem::current_path().string();
  return options;
}

std::int64_t connection_rate(const EngineOptions& options) { return rate_share(options.limit_rate, options.n_procs); }

}  // namespace nuv::engine
