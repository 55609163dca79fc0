#pragma once
// The upload command's settings, read once from the parsed command line.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/shard.h"
#include "common/value.h"
#include "config/defaults.h"

namespace nuv::cli {
class ArgumentParser;
class Namespace;
}  // namespace nuv::cli

namespace nuv::upload {

enum class UploadAction { upload, abort, remove };

struct UploadOptions {
  std::string token;
  std::string server;
  std::string path = ".";                  // folder in which entries' files are looked for
  std::optional<std::string> project_id;   // for file ids given on the command line
  std::optional<std::string> upload_id;    // likewise
  long long part_size = config::UPLOAD_PART_SIZE;  // as requested, before page alignment
  long long processes = 1;                 // part workers
  long long limit_rate = 0;                // bytes per second for the whole run; 0: no cap
  bool multipart = true;
  bool verify = true;
  bool color_off = false;
  bool resume = false;                     // continue a recorded upload without asking
  UploadAction action = UploadAction::upload;
  std::shared_ptr<OpenedFile> manifest;    // null when file ids are given instead
  std::vector<std::string> file_ids;
  std::optional<Shard> shard;              // only the entries of this part are sent
  std::optional<std::string> report;       // the run report's path (JSON Lines)
};

// The parsed command line as settings; a missing token, neither manifest nor file ids, an id
// that is not a file id and a rate that is not one are reported through `parser`'s error().
UploadOptions read_upload_options(const cli::Namespace& args, cli::ArgumentParser& parser);

}  // namespace nuv::upload
