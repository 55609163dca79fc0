#include "app/app.h"

#include <cxxabi.h>

#include <exception>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "app/command_tree.h"
#include "app/library_versions.h"
#include "app/log_options.h"
#include "app/throw_trace.h"
#include "auth/token.h"
#include "cli/argparse.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "config/config.h"
#include "log/log.h"
#include "log/setup.h"
#include "query/versions.h"

namespace nuv::app {

namespace {

const std::string SUPPORT_EMAIL = NUV_SUPPORT_EMAIL;
const std::string ERROR_MSG =
    "An unexpected error has occurred during normal operation of the client. "
    "Please report the following exception to NUV support <" + SUPPORT_EMAIL + ">.";

void log_version_header(const log::Logger& logger) {
  NUV_DEBUG(logger, std::string("nuv-client - ") + NUV_VERSION);
  if (logger.is_enabled_for(log::Level::DEBUG))
    NUV_DEBUG(logger, library_versions_line(library_versions()));
}

std::string trace_of(const std::string& kind, const std::vector<std::string>& site) {
  if (site.empty()) return kind + " (the place where it was raised is unknown)";
  std::string trace = kind + " raised in (innermost call first):";
  for (const auto& frame : site) trace += "\n  " + frame;
  return trace;
}

void report_unexpected(const log::Logger& logger, const std::string& message,
                       const std::string& trace) {
  NUV_ERROR(logger, ERROR_MSG);
  if (logger.is_enabled_for(log::Level::ERROR))
    logger.log(log::Level::ERROR, message, __FILE__, __LINE__, trace);
  NUV_ERROR(logger, "Exiting");
}

int cancelled(const log::Logger& logger) {
  NUV_WARNING(logger, "Process cancelled by user.");
  return interrupt_exit_status();
}

// A failure of the world rather than of the program (the disk, the service, the network):
// its message says what failed, and a trace would only hide it.
bool is_condition(const std::exception& e) {
  return dynamic_cast<const LocalIoError*>(&e) || dynamic_cast<const TransferError*>(&e) ||
         dynamic_cast<const MD5ValidationError*>(&e) || dynamic_cast<const query::VersionsHTTPError*>(&e);
}

}  // namespace

PreParsed pre_parse(const std::vector<std::string>& args) {
  cli::ArgumentParser pre("nuv-client", "", false);
  cli::Argument config;
  config.flags = {"--config"};
  pre.add_argument(std::move(config));
  auto [ns, rest] = pre.parse_known_args(args);
  return PreParsed{ns.get_optional_string("config"), std::move(rest)};
}

void start_logging(const cli::Namespace& args) {
  // Any text may carry the token (a service echoing it, an error quoting an answer): the
  // handlers themselves hide it, so that no path to the output can forget to.
  log::setup_logging(logging_options(args), args.get_optional_string(auth::TOKEN_DEST).value_or(""));
}

int dispatch(cli::Namespace& args) {
  const log::Logger& logger = log::get_logger("nuv-client");
  install_interrupt_handler();
  try {
    if (!args.func) throw std::logic_error("no command handler was chosen");
    bool failed = args.func(args);
    // A Ctrl-C that a handler swallowed still ends the run as cancelled.
    if (interrupt_requested()) return cancelled(logger);
    if (failed) return 2;
    NUV_DEBUG(logger, "nuv-client exited normally");
    return 0;
  } catch (const cli::ParserExit& e) {
    return e.status;
  } catch (const Interrupted&) {
    return cancelled(logger);
  } catch (const ClientError& e) {
    // Errors raised because Ctrl-C broke a transfer are part of the cancellation.
    if (interrupt_requested()) return cancelled(logger);
    NUV_ERROR(logger, e.what());
    return 1;
  } catch (const std::exception& e) {
    if (interrupt_requested()) return cancelled(logger);
    if (is_condition(e)) {
      NUV_ERROR(logger, e.what());
      return 1;
    }
    std::string kind = demangle(typeid(e).name());
    auto site = throw_site(dynamic_cast<const void*>(&e), typeid(e));
    report_unexpected(logger, e.what(), trace_of(kind, site));
    return 1;
  } catch (...) {
    if (interrupt_requested()) return cancelled(logger);
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string kind = type ? demangle(type->name()) : "unknown error";
    report_unexpected(logger, "", trace_of(kind, {}));
    return 1;
  }
}

int run(const std::vector<std::string>& args) {
  try {
    PreParsed pre = pre_parse(args);

    // Configuration faults stop every command, -h and --version included, before parsing.
    std::unique_ptr<CommandTree> tree;
    std::vector<std::string> config_warnings;
    try {
      const config::NUVClientConfigShared loader(pre.config_path);
      config_warnings = loader.warnings();
      tree = std::make_unique<CommandTree>(loader.to_dict("download"), loader.to_dict("upload"),
                                           pre.config_path);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n" << std::flush;
      return 1;
    }

    cli::Namespace parsed = tree->main().parse_args(pre.rest);
    start_logging(parsed);
    log_version_header(log::get_logger("nuv-client"));
    // Once per run, where the user looks: a setting they believe in may not apply.
    for (const auto& warning : config_warnings) NUV_WARNING(log::get_logger("nuv-client"), warning);
    return dispatch(parsed);
  } catch (const cli::ParserExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    // Before the dispatcher there is no logging to report through.
    std::cerr << e.what() << "\n" << std::flush;
    return 1;
  }
}

}  // namespace nuv::app
