#include "app/log_options.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "cli/argparse.h"
#include "common/unique_fd.h"
#include "log/output_file.h"

namespace nuv::app {

std::string open_log_file(const std::string& path) {
  // A FIFO or device is refused once the whole command line is known (log_file_fault).
  if (log::output_file_fault(path, "log file", "--log-file")) return path;
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd) throw cli::ArgumentTypeError("can't open '" + path + "': " + std::strerror(errno));
  return path;
}

void add_logging_options(cli::ArgumentParser& common) {
  cli::Argument debug;
  debug.flags = {"--debug"};
  debug.dest = "log_levels";
  debug.action = cli::Action::AppendConst;
  debug.const_value = std::string("DEBUG");
  // The constant is appended to this default, so one --debug yields INFO, DEBUG.
  debug.default_value = Value(std::vector<std::string>{"INFO"});
  debug.help = "Enable debug logging. If a failure occurs, the program will stop.";
  common.add_argument(std::move(debug));

  cli::Argument log_file;
  log_file.flags = {"--log-file"};
  log_file.dest = "log_file";
  log_file.type = [](const std::string& path) -> Value { return open_log_file(path); };
  log_file.default_value = Value{};
  log_file.help = "Save logs to file. Amount logged affected by --debug";
  log_file.value_hint = cli::ValueHint::File;
  common.add_argument(std::move(log_file));

  cli::Argument color_off;
  color_off.flags = {"--color_off"};
  color_off.dest = "color_off";
  color_off.action = cli::Action::StoreTrue;
  color_off.default_value = Value(false);
  color_off.help = "Disable colored output";
  common.add_argument(std::move(color_off));

  cli::Argument quiet;
  quiet.flags = {"-q", "--quiet"};
  quiet.dest = "quiet";
  quiet.action = cli::Action::StoreTrue;
  quiet.default_value = Value(false);
  quiet.help = "No progress bars and no INFO lines: only warnings, errors and the summary";
  common.add_argument(std::move(quiet));
}

std::optional<std::string> log_file_fault(const cli::Namespace& args) {
  if (!args.has("log_file")) return std::nullopt;
  const auto path = args.get_optional_string("log_file");
  if (!path) return std::nullopt;
  return log::output_file_fault(*path, "log file", "--log-file");
}

log::LoggingOptions logging_options(const cli::Namespace& args) {
  log::LoggingOptions options;
  // The test comes first because get_list throws for a name the namespace lacks; without it the
  // struct's own default stays.
  if (args.has("log_levels")) options.levels = args.get_list("log_levels");
  options.color_off = args.has("color_off") && args.get_bool("color_off");
  options.quiet = args.has("quiet") && args.get_bool("quiet");
  if (args.has("log_file")) options.log_file = args.get_optional_string("log_file");
  return options;
}

}  // namespace nuv::app
