#include "log/setup.h"

#include <unistd.h>

#include <algorithm>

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

bool g_quiet = false;

}  // namespace

bool quiet_run() { return g_quiet; }

void setup_logging(const LoggingOptions& options, const std::string& secret) {
  Level level = Level::INFO;
  if (!options.levels.empty()) {
    level = Level::CRITICAL;
    for (const auto& name : options.levels) level = std::min(level, parse_level(name));
  }
  if (options.quiet) level = std::max(level, Level::WARNING);
  set_bars_shown(!options.quiet);
  g_quiet = options.quiet;

  auto hiding = [&](std::shared_ptr<Handler> handler) -> std::shared_ptr<Handler> {
    if (secret.empty()) return handler;
    return std::make_shared<SecretHidingHandler>(secret, std::move(handler));
  };
  Logger& root = root_logger();
  root.set_level(level);
  root.clear_handlers();
  root.add_handler(
      hiding(std::make_shared<StreamHandler>(STDOUT_FILENO, std::make_unique<LogFormatter>(options.color_off))));
  if (options.log_file)
    root.add_handler(
        hiding(std::make_shared<FileHandler>(*options.log_file, std::make_unique<Formatter>(LOG_FILE_FORMAT))));
  get_logger(HTTP_LOGGER).set_level(Level::WARNING);
  get_logger(SUMMARY_LOGGER).set_level(std::min(level, Level::INFO));
}

}  // namespace nuv::log
