#include "log/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/argparse.h"
#include "common/unique_fd.h"
#include "log/formatter.h"
#include "log/handlers.h"
#include "log/log.h"
#include "log/progress.h"

namespace nuv::log {

namespace {

Level parse_level(const std::string& name) {
  for (Level l : {Level::DEBUG, Level::INFO, Level::WARNING, Level::ERROR, Level::CRITICAL})
    if (name == level_name(l)) return l;
  return Level::INFO;
}

}  // namespace

std::string open_log_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) throw cli::ArgumentTypeError("can't open '" + path + "': " + std::strerror(errno));
  return path;
}

void config(cli::ArgumentParser& common) {
  cli::Argument debug;
  debug.flags = {"--debug"};
  debug.dest = "log_levels";
  debug.action = cli::Action::AppendConst;
  debug.const_value = std::string("DEBUG");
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

void setup_logging(const cli::Namespace& args, const std::string& secret) {
  Level level = Level::INFO;
  if (args.has("log_levels")) {
    const auto names = args.get_list("log_levels");
    if (!names.empty()) {
      level = Level::CRITICAL;
      for (const auto& name : names) level = std::min(level, parse_level(name));
    }
  }
  const bool color_off = args.has("color_off") && args.get_bool("color_off");
  const bool quiet = args.has("quiet") && args.get_bool("quiet");
  if (quiet) level = std::max(level, Level::WARNING);
  set_bars_shown(!quiet);
  std::optional<std::string> log_file;
  if (args.has("log_file")) log_file = args.get_optional_string("log_file");

  auto hiding = [&](std::shared_ptr<Handler> handler) -> std::shared_ptr<Handler> {
    if (secret.empty()) return handler;
    return std::make_shared<SecretHidingHandler>(secret, std::move(handler));
  };
  Logger& root = root_logger();
  root.set_level(level);
  root.clear_handlers();
  root.add_handler(
      hiding(std::make_shared<StreamHandler>(STDOUT_FILENO, std::make_unique<LogFormatter>(color_off))));
  if (log_file)
    root.add_handler(
        hiding(std::make_shared<FileHandler>(*log_file, std::make_unique<Formatter>(LOG_FILE_FORMAT))));
  get_logger(HTTP_LOGGER).set_level(Level::WARNING);
  get_logger(SUMMARY_LOGGER).set_level(std::min(level, Level::INFO));
}

}  // namespace nuv::log
