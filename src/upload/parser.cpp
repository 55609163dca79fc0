#include "upload/parser.h"

#include <string>
#include <vector>

#include "cli/argparse.h"
#include "config/converters.h"
#include "upload/command.h"

namespace nuv::upload {

using cli::flag;
using cli::option;

void config(cli::ArgumentParser& parser, const ValueMap& settings) {
  // The merged settings come first so every option starts from its configured value.
  parser.set_defaults(settings);
  parser.set_handler([&parser](cli::Namespace& args) { return handle_upload(args, parser); });

  parser.add_argument(option({"--project-id", "-p"}, "The project ID that owns the file"));
  parser.add_argument(option({"--path", "-f"}, "directory path to find file", nullptr, "path", cli::ValueHint::Directory));
  parser.add_argument(option({"--upload-id", "-u"}, "Multipart upload id"));
  parser.add_argument(flag({"--insecure", "-k"}, "Allow connections to server without certs"));
  parser.add_argument(option({"--server", "-s"}, "NUV API server address"));
  parser.add_argument(
      option({"--part-size"}, "DEPRECATED in favor of [--upload-part-size]", config::non_negative_size, "SIZE"));
  parser.add_argument(
      option({"--upload-part-size", "-c"}, "Part size for multipart upload; a suffix K, M or G counts in powers of 1024 (0: the smallest the service takes)", config::non_negative_size, "SIZE"));
  parser.add_argument(
      option({"-n", "--n-processes"}, "Number of client connections (1 or more)", config::positive_count));
  parser.add_argument(flag({"--disable-multipart"}, "Disable multipart upload"));
  parser.add_argument(flag({"--abort"}, "Abort previous multipart upload"));
  parser.add_argument(flag({"--resume", "-r"}, "Resume previous multipart upload without asking"));
  parser.add_argument(flag({"--yes"}, "Answer yes to every question (resume without asking)"));
  parser.add_argument(flag({"--delete"}, "Delete an uploaded file"));
  parser.add_argument(option({"--limit-rate"}, "Most bytes per second for the whole run, all connections together; a suffix K, M or G counts in powers of 1024 (0: no cap)", config::rate_value, "RATE"));
  parser.add_argument(option({"--report"}, "Append a JSON Lines record of each requested file and a summary of the run to FILE", nullptr, "FILE", cli::ValueHint::File));
  parser.add_argument(option({"--shard"}, "Take only the K-th of N parts of the ids (K/N), to share them among N machines", config::shard_value, "K/N"));
  parser.add_argument(option({"--manifest", "-m"}, "Manifest which describes files to be uploaded",
                             cli::open_for_reading, "", cli::ValueHint::File));

  cli::Argument ids =
      option({"file_ids"}, "The NUV UUID of the file(s) to upload", nullptr, "file_id");
  ids.nargs = cli::Nargs::ZeroOrMore;
  parser.add_argument(std::move(ids));

  // Documents the option only: start-up takes every --config off the command line first.
  parser.add_argument(option({"--config"}, "Path to INI-type config file", nullptr, "FILE", cli::ValueHint::File));
}

}  // namespace nuv::upload
