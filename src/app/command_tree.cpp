#include "app/command_tree.h"

#include "app/log_options.h"
#include "app/token_option.h"
#include "download/parser.h"
#include "settings/settings.h"
#include "upload/parser.h"

namespace nuv::app {

CommandTree::CommandTree(const ValueMap& download_settings, const ValueMap& upload_settings,
                         const std::optional<std::string>& config_path)
    : main_("nuv-client", DESCRIPTION), common_("nuv-client", "", false) {
  cli::Argument version;
  version.flags = {"--version"};
  version.action = cli::Action::Version;
  version.version = NUV_VERSION;
  version.help = "show program's version number and exit";
  main_.add_argument(std::move(version));

  add_logging_options(common_);
  add_token_option(common_);
  auto& commands = main_.add_subparsers(
      "commands", "for more information, specify -h after a command", "command", true);
  download::config(commands.add_parser("download", "download data from the NUV", {&common_}),
                   download_settings);
  upload::config(commands.add_parser("upload", "upload data to the NUV", {&common_}),
                 upload_settings);
  settings::config(commands.add_parser("settings", "display default settings"), config_path);
}

}  // namespace nuv::app
