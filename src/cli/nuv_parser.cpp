/*
 * Reports a parse fault as help plus message before throwing, and creates child parsers of the
 * same type, so sub-commands report alike.
 */
#include "cli/nuv_parser.h"

#include <iostream>

namespace nuv::cli {

void NUVClientArgumentParser::error(const std::string& message) {
  std::cerr << format_help() << "\nnuv-client error: " << message << "\n" << std::flush;
  throw ParserExit{2};
}

std::unique_ptr<ArgumentParser> NUVClientArgumentParser::make_child(const std::string& prog) const {
  return std::make_unique<NUVClientArgumentParser>(prog);
}

}  // namespace nuv::cli
