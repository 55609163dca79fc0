#pragma once
// The settings command: prints the merged settings of "download" or "upload".

#include <optional>
#include <string>

namespace nuv::cli {
class ArgumentParser;
}

namespace nuv::settings {

void config(cli::ArgumentParser& parser, std::optional<std::string> config_path);

}  // namespace nuv::settings
