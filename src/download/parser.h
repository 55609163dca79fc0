#pragma once
// The download command's options and handler.

#include "common/value.h"

namespace nuv::cli {
class ArgumentParser;
}

namespace nuv::download {

// Declares the download options on its sub-command parser, with the merged "download"
// settings as defaults, and binds the handler.
void config(cli::ArgumentParser& parser, const ValueMap& settings);

}  // namespace nuv::download
