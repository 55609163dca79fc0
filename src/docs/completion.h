#pragma once
// Shell completion for bash and zsh, written from the command tree: its commands, their
// options, and file or folder names where an option takes one.

#include <string>

namespace nuv::cli {
class ArgumentParser;
}

namespace nuv::docs {

// `anywhere_file_option` is an option that start-up takes off the whole command line before
// the parsers see it (--config): its value is a file wherever it stands, and never a command.
// A script for bash-completion (installed as completions/PROG).
std::string bash_completion(const cli::ArgumentParser& main,
                            const std::string& anywhere_file_option);
// A script for zsh's completion system (installed as _PROG in a folder of $fpath).
std::string zsh_completion(const cli::ArgumentParser& main,
                           const std::string& anywhere_file_option);

}  // namespace nuv::docs
