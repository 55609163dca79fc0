#pragma once
// The download command's settings, read once from the parsed command line.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/shard.h"
#include "common/value.h"
#include "engine/options.h"

namespace nuv::cli {
class Namespace;
}

namespace nuv::download {

struct DownloadOptions {
  // What to download: ids from the command line and the opened manifest (null without one).
  std::vector<std::string> file_ids;
  std::shared_ptr<OpenedFile> manifest;
  std::optional<Shard> shard;  // only the ids of this part are taken
  bool latest = false;

  // The service address, and the engine's settings: token, download folder ("~" expanded),
  // chunk size, digests, save interval, workers, certificate check.
  std::string server;
  engine::EngineOptions engine;
  bool related_files = true;
  bool annotations = true;
  // Files of at most this many bytes, without side files, are fetched in groups as tar
  // archives. It follows the chunk size, so a small file is at most one chunk.
  std::int64_t small_file_threshold = engine::HTTP_CHUNK_SIZE;

  long long retry_amount = 1;
  double wait_time = 5.0;
  bool no_auto_retry = false;
  bool color_off = false;
  std::optional<std::string> report;  // the run report's path (JSON Lines)
};

DownloadOptions read_download_options(const cli::Namespace& args);

}  // namespace nuv::download
