/*
 * Registers one subparser per settings section and prints the section chosen on the command line.
 * The handler config installs on each subparser calls resolve, which builds a SettingsResolver
 * from the pre-parsed path and has it log that section's display text through "nuv-client".
 */
#include "settings/settings.h"

#include <stdexcept>
#include <utility>

#include "cli/argparse.h"
#include "log/log.h"

namespace nuv::settings {

namespace {

void write_section(const config::NUVClientConfigShared& cfg, const std::string& section) {
  NUV_INFO(nuv::log::get_logger("nuv-client"), cfg.to_display_string(section));
}

cli::Argument config_option() {
  cli::Argument arg;
  arg.flags = {"--config"};
  arg.help = HELP;
  arg.metavar = "FILE";
  arg.value_hint = cli::ValueHint::File;
  return arg;
}

}  // namespace

SettingsResolver::SettingsResolver(std::optional<std::string> config_path)
    : config_(std::move(config_path)) {}

void SettingsResolver::download() const { write_section(config_, "download"); }

void SettingsResolver::upload() const { write_section(config_, "upload"); }

void config(cli::ArgumentParser& parser, std::optional<std::string> config_path) {
  // The pre-parse takes every --config off the command line; these only document it.
  parser.add_argument(config_option());
  auto& choices = parser.add_subparsers("Settings to display", "", "section", true);
  const std::pair<const char*, const char*> sections[] = {
      {"download", "Display download settings"}, {"upload", "Display upload settings"}};
  for (const auto& [name, help] : sections) {
    auto& sub = choices.add_parser(name, help);
    sub.add_argument(config_option());
    // The path is captured by value because the handler runs after config has returned, when its
    // parameter no longer exists. The path used is this one, not a --config value found in args.
    sub.set_handler([config_path](cli::Namespace& args) { return resolve(config_path, args); });
  }
}

bool resolve(const std::optional<std::string>& config_path, cli::Namespace& args) {
  const SettingsResolver resolver(config_path);
  // This key is the third argument given to add_subparsers in config, so the two must change
  // together.
  const std::string section = args.get_string("section");
  if (section == "download") {
    resolver.download();
  } else if (section == "upload") {
    resolver.upload();
  } else {
    // A section added to the table in config also needs a branch above, or choosing it ends in
    // this exception.
    throw std::invalid_argument("No settings section named \"" + section + "\".");
  }
  return false;
}

}  // namespace nuv::settings
