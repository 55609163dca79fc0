#pragma once
// The parser type of every parser in the command tree: its faults are reported with the full
// help of the parser that found them, so the user sees the options they got wrong.

#include <memory>
#include <string>

#include "cli/argparse.h"

namespace nuv::cli {

class NUVClientArgumentParser : public ArgumentParser {
 public:
  using ArgumentParser::ArgumentParser;

  // Writes the help, an empty line and "nuv-client error: {message}" to standard error,
  // then throws ParserExit{2}.
  [[noreturn]] void error(const std::string& message) override;

 protected:
  std::unique_ptr<ArgumentParser> make_child(const std::string& prog) const override;
};

}  // namespace nuv::cli
