#pragma once
// A parser for unit tests that reports faults as exceptions carrying the parser's message,
// instead of ending the program. Header-only; for tests.

#include <stdexcept>
#include <string>

#include "cli/argparse.h"

namespace nuv {

struct ParserFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ThrowingParser : public cli::ArgumentParser {
 public:
  ThrowingParser() : cli::ArgumentParser("prog", "", false) {}
  [[noreturn]] void error(const std::string& message) override { throw ParserFault(message); }
};

}  // namespace nuv
