#include "engine/options.h"

#include <algorithm>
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

int workers_for_size(std::int64_t size, int n_procs) {
  // Below 0.01 GB one worker: size * 100 < GB, written so that no announced size overflows.
  if (size <= (GB - 1) / 100) return 1;
  return std::max(1, n_procs);
}

long long open_connections(const EngineOptions& options, std::optional<std::int64_t> size) {
  const long long per_file = size && *size > 0 ? workers_for_size(*size, options.n_procs) : 1;
  return per_file * std::max(1, options.files_at_once);
}

std::int64_t connection_rate(const EngineOptions& options, std::optional<std::int64_t> size) {
  return rate_share(options.limit_rate, open_connections(options, size));
}

}  // namespace nuv::engine
