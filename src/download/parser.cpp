#include "download/parser.h"

#include <string>
#include <vector>

#include "cli/argparse.h"
#include "config/converters.h"
#include "download/command.h"

namespace nuv::download {

using cli::flag;
using cli::option;

void config(cli::ArgumentParser& parser, const ValueMap& settings) {
  // The merged settings come first so every option starts from its configured value.
  parser.set_defaults(settings);
  parser.set_handler(
      [&parser](cli::Namespace& args) { return handle_download(args, parser); });

  parser.add_argument(
      option({"-d", "--dir"}, "Directory to download files to. Defaults to current directory", nullptr, "", cli::ValueHint::Directory));
  parser.add_argument(
      option({"-s", "--server"}, "The TCP server address server[:port]", nullptr, "server"));
  parser.add_argument(flag({"--no-segment-md5sums"},
                           "Do not calculate inbound segment md5sums and/or do not verify md5sums "
                           "on restart"));
  parser.add_argument(flag({"--no-file-md5sum"}, "Do not verify file md5sum after download"));
  parser.add_argument(
      option({"-n", "--n-processes"}, "Number of client connections (1 or more).", config::positive_count));
  parser.add_argument(option({"--http-chunk-size", "-c"},
                             "Size in bytes of standard HTTP block size; a suffix K, M or G counts in powers of 1024.", config::positive_size, "SIZE"));
  parser.add_argument(option({"--save-interval"},
                             "Bytes of completed chunks between two saves of the state file. A "
                             "lower save interval saves progress more often but costs "
                             "performance. A suffix K, M or G counts in powers of 1024.",
                             config::non_negative_size, "SIZE"));
  parser.add_argument(flag({"-k", "--no-verify"}, "Perform insecure SSL connection and transfer"));
  parser.add_argument(flag({"--no-related-files"}, "Do not download related files."));
  parser.add_argument(flag({"--no-annotations"}, "Do not download annotations."));
  parser.add_argument(flag({"--no-auto-retry"}, "Ask before retrying to download a file"));
  parser.add_argument(flag({"--yes"}, "Answer yes to every question (retry without asking)"));
  parser.add_argument(
      option({"--retry-amount"}, "Number of times to retry a download (0: no retry)", config::non_negative_count));
  parser.add_argument(
      option({"--wait-time"}, "Amount of seconds to wait before retrying", cli::to_float));
  parser.add_argument(flag({"--latest"}, "Download latest version of a file if it exists"));
  parser.add_argument(option({"--limit-rate"}, "Most bytes per second for the whole run, all connections together; a suffix K, M or G counts in powers of 1024 (0: no cap)", config::rate_value, "RATE"));
  parser.add_argument(option({"--report"}, "Append a JSON Lines record of each requested file and a summary of the run to FILE", nullptr, "FILE", cli::ValueHint::File));
  parser.add_argument(option({"--shard"}, "Take only the K-th of N parts of the ids (K/N), to share them among N machines", config::shard_value, "K/N"));
  // Documents the option only: start-up takes every --config off the command line first.
  parser.add_argument(option({"--config"}, "Path to INI-type config file", nullptr, "FILE", cli::ValueHint::File));

  cli::Argument manifest = option({"-m", "--manifest"}, "NUV download manifest file",
                                  cli::open_for_reading);
  manifest.default_value = std::vector<std::string>{};
  manifest.value_hint = cli::ValueHint::File;
  parser.add_argument(std::move(manifest));

  cli::Argument ids = option({"file_ids"}, "The NUV UUID of the file(s) to download", nullptr,
                             "file_id");
  ids.nargs = cli::Nargs::ZeroOrMore;
  parser.add_argument(std::move(ids));
}

}  // namespace nuv::download
