#pragma once
// The upload command's options and handler.

#include "common/value.h"

namespace nuv::cli {
class ArgumentParser;
}

namespace nuv::upload {

// Declares the upload options on its sub-command parser, with the merged "upload"
// settings as defaults, and binds the handler.
void config(cli::ArgumentParser& parser, const ValueMap& settings);

}  // namespace nuv::upload
