#pragma once
// The upload command's handler.

namespace nuv::cli {
class ArgumentParser;
class Namespace;
}  // namespace nuv::cli

namespace nuv::upload {

// Runs the upload command; per-file failures are only logged, so it returns false unless
// the handler itself reports failures. `parser` is the upload sub-command's parser.
bool handle_upload(cli::Namespace& args, cli::ArgumentParser& parser);

}  // namespace nuv::upload
