#pragma once
// A small, generic command-line parser in the style users of data tools expect:
// sub-commands with a required choice, parent option sets, long options in any unambiguous
// abbreviation, flags that append a constant, typed converters that may refuse a value,
// options that open a file while parsing, -h per parser and --version.
// It knows nothing of NUV.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/value.h"

namespace nuv::cli {

class Namespace;
class ArgumentParser;

// Thrown after help, version or an error message has been written: the program ends with
// `status`. main() catches it; nothing else should.
struct ParserExit {
  int status;
};

// What a converter throws to refuse a value; the parser reports it through error().
using nuv::ArgumentTypeError;

using Converter = std::function<Value(const std::string&)>;
// A command handler: true means "ended with failures to report" (exit status 2).
using Handler = std::function<bool(Namespace&)>;

enum class Action { Store, StoreTrue, AppendConst, Help, Version };
enum class Nargs { One, ZeroOrMore };
// What an option's value names, for shell completion.
enum class ValueHint { None, File, Directory };

struct Argument {
  // "-d", "--dir" for options; a single name without dashes for a positional.
  std::vector<std::string> flags;
  std::string dest;  // empty: derived from the first long option ("--no-verify" -> "no_verify")
  Action action = Action::Store;
  Nargs nargs = Nargs::One;
  Converter type;                  // empty: the text as typed
  std::optional<Value> default_value;  // empty: the parser's defaults (set_defaults), else null
  Value const_value;               // for AppendConst
  std::string help;
  std::string metavar;
  bool required = false;
  std::string version;             // for Action::Version
  ValueHint value_hint = ValueHint::None;
};

// How the help shows an argument, for tools that describe the command line (man page, shell
// completion) in the help's own terms.
bool is_positional(const Argument& a);
bool takes_value(const Argument& a);
std::string metavar_of(const Argument& a);

class SubParsers {
 public:
  // Creates a child parser of the same kind as the owner; parents' arguments are copied in.
  ArgumentParser& add_parser(const std::string& name, const std::string& help,
                             const std::vector<const ArgumentParser*>& parents = {});
  ~SubParsers();

 private:
  friend class ArgumentParser;
  explicit SubParsers(ArgumentParser& owner) : owner_(owner) {}
  struct Choice {
    std::string name;
    std::string help;
    std::unique_ptr<ArgumentParser> parser;
  };
  ArgumentParser& owner_;
  std::string title_, help_, dest_, metavar_;
  bool required_ = false;
  std::vector<Choice> choices_;
};

class ArgumentParser {
 public:
  ArgumentParser(std::string prog, std::string description = "", bool add_help = true);
  virtual ~ArgumentParser();
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  ArgumentParser& add_argument(Argument arg);
  // Defaults for destinations, whether or not an option writes them (like argparse's set_defaults).
  void set_defaults(const ValueMap& defaults);
  void set_default(const std::string& dest, Value value);
  // The handler stored as "func" when this parser is chosen.
  void set_handler(Handler handler);
  SubParsers& add_subparsers(const std::string& title, const std::string& help,
                             const std::string& dest, bool required);

  // Parses; on a fault calls error() (which throws ParserExit). -h / --version throw ParserExit{0}.
  Namespace parse_args(const std::vector<std::string>& args);
  // Like parse_args, but arguments nobody recognised are returned, in their order, instead of
  // being reported.
  std::pair<Namespace, std::vector<std::string>> parse_known_args(
      const std::vector<std::string>& args);

  std::string format_usage() const;
  std::string format_help() const;
  const std::string& prog() const { return prog_; }

  // What the help is made of, for tools that describe the command line (man page, completion).
  struct SubCommand {
    std::string name;
    std::string help;
    const ArgumentParser* parser;
  };
  const std::string& description() const;
  const std::vector<Argument>& arguments() const;  // declaration order, -h included
  std::vector<SubCommand> subcommands() const;     // empty without a group of sub-commands
  std::string subcommands_title() const;           // the group's heading in the help
  std::string subcommands_help() const;

  // Reports a fault and ends the program (throws ParserExit{2}). The plain form writes
  // the usage and "{prog}: error: {message}" to standard error.
  [[noreturn]] virtual void error(const std::string& message);

 protected:
  // Makes a sub-command parser of the same kind as this one.
  virtual std::unique_ptr<ArgumentParser> make_child(const std::string& prog) const;

 private:
  struct Impl;
  class Parse;
  std::unique_ptr<Impl> impl_;
  std::string prog_;
  friend class SubParsers;
};

// The parsed command line: every destination with its value, plus the chosen handler.
class Namespace {
 public:
  ValueMap values;
  Handler func;  // empty when no chosen parser set one

  bool has(const std::string& key) const { return values.contains(key); }
  const Value& get(const std::string& key) const;  // throws std::out_of_range when absent
  bool get_bool(const std::string& key) const;     // null and absent read as false
  long long get_int(const std::string& key) const;
  double get_double(const std::string& key) const;  // integers widen
  std::string get_string(const std::string& key) const;
  std::optional<std::string> get_optional_string(const std::string& key) const;
  std::vector<std::string> get_list(const std::string& key) const;  // null reads as empty
  std::shared_ptr<OpenedFile> get_file(const std::string& key) const;  // null when none
};

// Ready-made converters. Their refusals read like "invalid int value: 'x'".
Value to_int(const std::string& text);
Value to_float(const std::string& text);
// Opens the path for reading as text while the command line is parsed; "-" is standard input.
// Refuses with "can't open '{path}': {reason}".
Value open_for_reading(const std::string& path);

// Shorthands for declaring a command's options: a valued option and a flag that sets true.
Argument option(std::vector<std::string> flags, std::string help, Converter type = nullptr,
                std::string metavar = "", ValueHint hint = ValueHint::None);
Argument flag(std::vector<std::string> flags, std::string help);

}  // namespace nuv::cli
