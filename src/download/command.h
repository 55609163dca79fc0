#pragma once
// The download command's handler.

namespace nuv::cli {
class ArgumentParser;
class Namespace;
}  // namespace nuv::cli

namespace nuv::download {

// Runs the download command; true when any download failed (exit status 2).
// `parser` is the download sub-command's parser, for the handler's own argument faults.
bool handle_download(cli::Namespace& args, cli::ArgumentParser& parser);

}  // namespace nuv::download
