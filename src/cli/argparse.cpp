#include "cli/argparse.h"

#include "log/output_file.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "common/strings.h"
#include "log/output_file.h"

namespace nuv::cli {

// The first name decides. An argument with no names gives false here, and add_argument rejects it.
bool is_positional(const Argument& a) { return !a.flags.empty() && a.flags[0].rfind('-', 0) != 0; }

bool takes_value(const Argument& a) { return a.action == Action::Store; }

// Without an explicit metavar an option shows its dest in upper case, so log_file becomes
// LOG_FILE. The cast to unsigned char matters because toupper is undefined for negative character
// values.
std::string metavar_of(const Argument& a) {
  if (!a.metavar.empty()) return a.metavar;
  if (is_positional(a)) return a.dest;
  std::string m = a.dest;
  for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

namespace {

constexpr size_t HELP_WIDTH = 80;
constexpr size_t HELP_COLUMN = 24;

// The size test keeps the bare separator "--" from counting as a long flag.
bool is_long(const std::string& flag) { return flag.size() > 2 && flag.rfind("--", 0) == 0; }

// An explicit dest wins, then the first long flag, then the first flag without its dashes. "-n"
// with "--n-processes" gives n_processes.
std::string derive_dest(const Argument& a) {
  if (!a.dest.empty()) return a.dest;
  if (a.flags.empty()) throw std::logic_error("an argument needs a name");
  std::string base;
  if (is_positional(a)) {
    base = a.flags[0];
  } else {
    for (const auto& f : a.flags)
      if (is_long(f)) {
        base = f.substr(2);
        break;
      }
    if (base.empty()) base = a.flags[0].substr(a.flags[0].find_first_not_of('-'));
  }
  for (auto& c : base)
    if (c == '-') c = '_';
  return base;
}

// The name used in messages: "-n/--n-processes" for options, the metavar for positionals.
std::string display_name(const Argument& a) {
  if (is_positional(a)) return metavar_of(a);
  return join(a.flags, "/");
}

// Accepts a dash followed by digits with at most one dot: "-4", "-.5" and "-1." pass, while "-",
// "-." and "-1e5" do not.
bool looks_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  size_t i = 1;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) digits = true;
    else if (s[i] == '.' && !dot) dot = true;
    else return false;
  }
  return digits;
}

// Breaks text into lines of at most `width` characters (words longer than that stand alone).
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string word, line;
  while (in >> word) {
    // The 1 stands for the joining space. At width 56 a line of 50 characters still takes a word
    // of 5, but a word of 6 starts a new line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Adds one row of help. At least two spaces must separate the invocation from its help, so a head
// of up to 22 characters, indent included, shares the line, and a longer one puts the help on the
// next.
void append_entry(std::string& out, const std::string& invocation, const std::string& help,
                  size_t indent = 2) {
  std::string head(indent, ' ');
  head += invocation;
  // With the present constants the help text gets 80 - 24 = 56 columns; 20 is the floor should
  // they be brought closer together.
  auto lines = wrap(help, HELP_WIDTH > HELP_COLUMN + 20 ? HELP_WIDTH - HELP_COLUMN : 20);
  if (lines.empty()) {
    out += head + "\n";
    return;
  }
  if (head.size() + 2 <= HELP_COLUMN) {
    out += head + std::string(HELP_COLUMN - head.size(), ' ') + lines[0] + "\n";
  } else {
    out += head + "\n" + std::string(HELP_COLUMN, ' ') + lines[0] + "\n";
  }
  for (size_t i = 1; i < lines.size(); ++i) out += std::string(HELP_COLUMN, ' ') + lines[i] + "\n";
}

}  // namespace

// Holds what was declared on one parser. The progress of a parse is kept in Parse instead, so the
// same parser can be run repeatedly.
struct ArgumentParser::Impl {
  std::string description;
  bool add_help = true;
  std::vector<Argument> args;  // options and positionals in declaration order
  ValueMap defaults;
  Handler handler;
  std::unique_ptr<SubParsers> subparsers;

  // The pointer leads into args, so adding an argument may leave it dangling.
  const Argument* find_exact(const std::string& flag) const {
    for (const auto& a : args)
      if (!is_positional(a))
        for (const auto& f : a.flags)
          if (f == flag) return &a;
    return nullptr;
  }

  // One declared flag such as "-1" is enough to make is_option_like stop treating negative numbers
  // as plain values.
  bool has_negative_number_options() const {
    for (const auto& a : args)
      if (!is_positional(a))
        for (const auto& f : a.flags)
          if (looks_negative_number(f)) return true;
    return false;
  }

  // The argument's own default comes before one set on the parser for its dest, and a
  // default_value that holds null counts as given. Without either, a flag starts false, a
  // repeatable positional starts as an empty list and the rest as null.
  Value default_for(const Argument& a) const {
    if (a.default_value) return *a.default_value;
    if (const Value* v = defaults.find(a.dest)) return *v;
    if (a.action == Action::StoreTrue) return false;
    if (is_positional(a) && a.nargs == Nargs::ZeroOrMore) return std::vector<std::string>{};
    return std::monostate{};
  }
};

namespace {

// One option recognised in an argument. explicit_value and rest are never both filled: the first
// is text meant for this option, the second holds further flags.
struct Resolved {
  const Argument* arg = nullptr;
  std::string flag;                     // the option string as matched
  std::optional<std::string> explicit_value;
  std::string rest;                     // leftover of a cluster of short flags ("-kv" -> "v")
};

}  // namespace

ArgumentParser::ArgumentParser(std::string prog, std::string description, bool add_help)
    : impl_(std::make_unique<Impl>()), prog_(std::move(prog)) {
  impl_->description = std::move(description);
  impl_->add_help = add_help;
  if (add_help) {
    // Help is registered like an ordinary option, so declaring another "-h" later is refused as a
    // conflict.
    Argument h;
    h.flags = {"-h", "--help"};
    h.action = Action::Help;
    h.help = "show this help message and exit";
    add_argument(std::move(h));
  }
}

ArgumentParser::~ArgumentParser() = default;

ArgumentParser& ArgumentParser::add_argument(Argument arg) {
  if (arg.flags.empty()) throw std::logic_error("an argument needs a name");
  // Fixes dest now, so that later code can use it without deriving it again. The checks below
  // throw before push_back, which leaves the parser unchanged when an argument is refused.
  arg.dest = derive_dest(arg);
  if (!is_positional(arg)) {
    for (const auto& f : arg.flags) {
      if (f.size() < 2 || f[0] != '-') throw std::logic_error("bad option string: " + f);
      if (impl_->find_exact(f)) throw std::logic_error("conflicting option string: " + f);
    }
  } else if (arg.action != Action::Store) {
    throw std::logic_error("a positional argument stores its value");
  }
  impl_->args.push_back(std::move(arg));
  return *this;
}

void ArgumentParser::set_defaults(const ValueMap& defaults) {
  for (const auto& [k, v] : defaults.entries()) impl_->defaults.set(k, v);
}

void ArgumentParser::set_default(const std::string& dest, Value value) {
  impl_->defaults.set(dest, std::move(value));
}

void ArgumentParser::set_handler(Handler handler) { impl_->handler = std::move(handler); }

SubParsers& ArgumentParser::add_subparsers(const std::string& title, const std::string& help,
                                           const std::string& dest, bool required) {
  if (impl_->subparsers) throw std::logic_error("a parser has one group of sub-commands");
  // The group refers back to this parser for the program name and for creating children, while
  // impl_ owns the group.
  impl_->subparsers.reset(new SubParsers(*this));
  impl_->subparsers->title_ = title;
  impl_->subparsers->help_ = help;
  impl_->subparsers->dest_ = dest;
  impl_->subparsers->required_ = required;
  return *impl_->subparsers;
}

std::unique_ptr<ArgumentParser> ArgumentParser::make_child(const std::string& prog) const {
  return std::make_unique<ArgumentParser>(prog);
}

SubParsers::~SubParsers() = default;

// Arguments and defaults are copied from the parents, so changing a parent afterwards does not
// reach the child, and a parent's handler is not taken over. Help entries are left out, because a
// second "-h" would clash in a child that has its own.
ArgumentParser& SubParsers::add_parser(const std::string& name, const std::string& help,
                                       const std::vector<const ArgumentParser*>& parents) {
  for (const auto& c : choices_)
    if (c.name == name) throw std::logic_error("conflicting sub-command: " + name);
  auto child = owner_.make_child(owner_.prog() + " " + name);
  child->impl_->description = help;
  for (const ArgumentParser* parent : parents) {
    for (const auto& a : parent->impl_->args)
      if (a.action != Action::Help) child->add_argument(a);
    child->set_defaults(parent->impl_->defaults);
  }
  choices_.push_back(Choice{name, help, std::move(child)});
  // The child is held through a pointer, so this reference stays good when choices_ grows.
  return *choices_.back().parser;
}

// One run of parse_known_args over one parser: the namespace being filled, the arguments
// nobody claimed, and which positionals and options have been given so far.
class ArgumentParser::Parse {
 public:
  Parse(ArgumentParser& parser, const std::vector<std::string>& args)
      : parser_(parser), im_(*parser.impl_), args_(args) {}

  // Each argument is tried as the separator, as an option, as a positional and last as a
  // sub-command name; what is left goes to extras_. Positionals of this parser therefore have to
  // be filled before a sub-command can be named.
  std::pair<Namespace, std::vector<std::string>> run() {
    start_with_defaults();
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& s = args_[i_];
      if (!only_positional_ && s == "--") {
        if (positionals_.empty() && !im_.subparsers) {
          // Nothing here takes positionals: leave "--" and the rest for another parser.
          extras_.insert(extras_.end(), args_.begin() + static_cast<long>(i_), args_.end());
          break;
        }
        // The separator itself is swallowed, and from here on even "-x" is read as plain text.
        only_positional_ = true;
        continue;
      }
      if (!only_positional_ && is_option_like(s)) {
        take_options(s);
        continue;
      }
      if (take_positional(s)) continue;
      if (im_.subparsers) {
        choose_subcommand(s);
        break;
      }
      extras_.push_back(s);
    }
    check_required();
    return {std::move(ns_), std::move(extras_)};
  }

 private:
  [[noreturn]] void error(const std::string& message) {
    parser_.error(message);
    throw ParserExit{2};  // in case an override of error() returns
  }

  // Help and version are skipped because they store nothing. When several arguments share a dest,
  // the first one declared supplies the default.
  void start_with_defaults() {
    for (const auto& a : im_.args)
      if (a.action != Action::Help && a.action != Action::Version && !ns_.has(a.dest))
        ns_.values.set(a.dest, im_.default_for(a));
    // Defaults set on the parser for names that no argument has still reach the namespace.
    for (const auto& [k, v] : im_.defaults.entries())
      if (!ns_.has(k)) ns_.values.set(k, v);
    if (im_.handler) ns_.func = im_.handler;
    for (const auto& a : im_.args)
      if (is_positional(a)) positionals_.push_back(&a);
    filled_.assign(positionals_.size(), false);
    negatives_are_options_ = im_.has_negative_number_options();
  }

  // Judges mostly by shape: an undeclared "-x" is option-like too, so it lands among the leftovers
  // and does not fill a positional. A lone "-" is plain text, which lets it stand for standard
  // input.
  bool is_option_like(const std::string& s) const {
    if (s.size() < 2 || s[0] != '-') return false;
    if (s == "--") return true;
    if (!negatives_are_options_ && looks_negative_number(s)) return false;
    if (im_.find_exact(s)) return true;
    // Text with a space is a value unless a declared flag stands before "=": with --title
    // declared, "--title=a b" is an option, but "-a b" is not.
    if (s.find(' ') != std::string::npos) {
      auto eq = s.find('=');
      return eq != std::string::npos && im_.find_exact(s.substr(0, eq)) != nullptr;
    }
    return true;
  }

  // Finds the option an argument names; nothing for text that is not one of ours.
  std::optional<Resolved> resolve(const std::string& s) {
    // Goes from the exact to the loose: the whole text, the part before "=", the beginning of a
    // long name, and last a short flag with something attached.
    if (s.size() < 2 || s[0] != '-') return std::nullopt;
    if (const Argument* a = im_.find_exact(s)) return Resolved{a, s, std::nullopt, ""};
    std::string name = s;
    std::optional<std::string> value;
    if (auto eq = s.find('='); eq != std::string::npos) {
      name = s.substr(0, eq);
      value = s.substr(eq + 1);
      if (const Argument* a = im_.find_exact(name)) return Resolved{a, name, value, ""};
    }
    if (s.rfind("--", 0) == 0) return resolve_abbreviation(name, value);
    // "-n4" or a cluster of short flags such as "-kv".
    if (const Argument* a = im_.find_exact(s.substr(0, 2))) {
      // A flag that takes a value owns the remainder, so "-n4" carries "4". For other flags the
      // remainder is kept as further flags, so "-kv" leaves "v" for take_options.
      if (takes_value(*a)) return Resolved{a, s.substr(0, 2), s.substr(2), ""};
      return Resolved{a, s.substr(0, 2), std::nullopt, s.substr(2)};
    }
    return std::nullopt;
  }

  // A long option given by an unambiguous beginning of its name.
  std::optional<Resolved> resolve_abbreviation(const std::string& name,
                                               const std::optional<std::string>& value) {
    // If --log-file is the only long flag beginning with "--log", then "--log=x" means --log-file
    // with the value x. Matches are counted by flag, so two long names of one argument that share
    // the beginning are ambiguous as well.
    std::vector<std::pair<const Argument*, std::string>> matches;
    for (const auto& a : im_.args)
      if (!is_positional(a))
        for (const auto& f : a.flags)
          if (is_long(f) && f.rfind(name, 0) == 0) matches.emplace_back(&a, f);
    if (matches.size() == 1) return Resolved{matches[0].first, matches[0].second, value, ""};
    if (matches.size() > 1) {
      std::vector<std::string> names;
      for (const auto& m : matches) names.push_back(m.second);
      error("ambiguous option: " + name + " could match " + join(names, ", "));
    }
    return std::nullopt;
  }

  // Text is stored unchanged when there is no converter. The message of an ArgumentTypeError is
  // shown to the user as it is, while other standard exceptions are replaced by a general message.
  Value convert(const Argument& a, const std::string& text) {
    if (!a.type) return text;
    std::string reason;
    try {
      return a.type(text);
    } catch (const ArgumentTypeError& e) {
      reason = e.what();
    } catch (const std::exception&) {
      reason = "invalid value: '" + text + "'";
    }
    // This call never returns, so no value is needed after it.
    error("argument " + display_name(a) + ": " + reason);
  }

  // An option, or a cluster of short flags one after the other ("-kv", "-kn4").
  void take_options(const std::string& s) {
    auto r = resolve(s);
    if (!r) {
      // An unknown option is not an error yet: parse_args refuses leftovers, parse_known_args
      // returns them.
      extras_.push_back(s);
      return;
    }
    // Each round applies one flag and puts a new dash before the remainder. With -k a plain flag
    // and -n taking a value, "-kn4" applies -k, then resolves "-n4" and stops with the value 4.
    while (r) {
      const Argument& a = *r->arg;
      seen_.insert(&a);
      apply(*r);
      if (r->rest.empty()) break;
      auto more = resolve("-" + r->rest);
      // Inside a cluster an unknown flag has to be an error, because the flags before it have
      // already been applied.
      if (!more) error("argument " + display_name(a) + ": ignored explicit argument '" + r->rest + "'");
      r = more;
    }
  }

  // Help and version throw at once, so they work even when required arguments are missing.
  void apply(const Resolved& r) {
    const Argument& a = *r.arg;
    switch (a.action) {
      case Action::Help:
        std::cout << parser_.format_help() << std::flush;
        throw ParserExit{0};
      case Action::Version:
        std::cout << a.version << "\n" << std::flush;
        throw ParserExit{0};
      case Action::StoreTrue:
      case Action::AppendConst:
        // A flag has nowhere to put a value, so "--quiet=yes" is refused and not quietly accepted.
        if (r.explicit_value)
          error("argument " + display_name(a) + ": ignored explicit argument '" + *r.explicit_value +
                "'");
        if (a.action == Action::StoreTrue) ns_.values.set(a.dest, true);
        else append_const(a);
        return;
      case Action::Store:
        ns_.values.set(a.dest, convert(a, value_of(r)));
        return;
    }
  }

  // Extends a copy of the current list and stores it back. A present value of another kind is
  // dropped and a new list begun.
  void append_const(const Argument& a) {
    std::vector<std::string> list;
    if (const Value* cur = ns_.values.find(a.dest))
      if (auto* l = std::get_if<std::vector<std::string>>(cur)) list = *l;
    const auto* c = std::get_if<std::string>(&a.const_value);
    if (!c) throw std::logic_error("append_const needs a text constant");
    list.push_back(*c);
    ns_.values.set(a.dest, std::move(list));
  }

  // The value of a storing option: after "=", glued to a short flag, or the next argument.
  std::string value_of(const Resolved& r) {
    if (r.explicit_value) return *r.explicit_value;
    // An option-like successor is not taken as the value: "--out -x" is an error, while "--out=-x"
    // works. Advancing i_ here keeps the loop in run from reading the value a second time.
    if (i_ + 1 < args_.size() && (only_positional_ || !is_option_like(args_[i_ + 1])))
      return args_[++i_];
    error("argument " + display_name(*r.arg) + ": expected one argument");
  }

  // Fills the first positional still open; false when every one is taken.
  bool take_positional(const std::string& s) {
    // Filled single positionals are passed over, but a repeatable one is not. It takes each later
    // value, so it has to be the last one declared.
    size_t slot = 0;
    while (slot < positionals_.size() && filled_[slot] && positionals_[slot]->nargs == Nargs::One)
      ++slot;
    if (slot >= positionals_.size()) return false;
    const Argument& a = *positionals_[slot];
    seen_.insert(&a);
    if (a.nargs == Nargs::One) {
      ns_.values.set(a.dest, convert(a, s));
    } else {
      // The first value replaces the default list, and later ones are added to what has been
      // collected.
      std::vector<std::string> list;
      if (filled_[slot])
        if (auto* l = std::get_if<std::vector<std::string>>(ns_.values.find(a.dest))) list = *l;
      list.push_back(s);
      ns_.values.set(a.dest, std::move(list));
    }
    filled_[slot] = true;
    return true;
  }

  // The sub-command named by `s` parses everything after it; its results join ours.
  void choose_subcommand(const std::string& s) {
    SubParsers& sp = *im_.subparsers;
    SubParsers::Choice* choice = nullptr;
    for (auto& c : sp.choices_)
      if (c.name == s) choice = &c;
    if (!choice) {
      std::vector<std::string> names;
      for (const auto& c : sp.choices_) names.push_back("'" + c.name + "'");
      error("argument " + sp.dest_ + ": invalid choice: '" + s + "' (choose from " +
            join(names, ", ") + ")");
    }
    ns_.values.set(sp.dest_, s);
    std::vector<std::string> rest;
    // The child has to learn about a separator already swallowed here, or "-- cmd -x" would turn
    // -x back into an option.
    if (only_positional_) rest.push_back("--");
    rest.insert(rest.end(), args_.begin() + static_cast<long>(i_) + 1, args_.end());
    auto [sub, sub_extras] = choice->parser->parse_known_args(rest);
    // The child's names override ours, its defaults included, so for a dest declared in both the
    // child has the last word.
    for (const auto& [k, v] : sub.values.entries()) ns_.values.set(k, v);
    if (sub.func) ns_.func = sub.func;
    extras_.insert(extras_.end(), sub_extras.begin(), sub_extras.end());
    chosen_ = true;
  }

  // Gathers what is missing into a single message. A default does not satisfy a required option,
  // only its presence on the command line does, and a repeatable positional may stay empty.
  void check_required() {
    std::vector<std::string> missing;
    for (const auto& a : im_.args)
      if (a.required && !is_positional(a) && !seen_.count(&a)) missing.push_back(display_name(a));
    for (size_t k = 0; k < positionals_.size(); ++k)
      if (positionals_[k]->nargs == Nargs::One && !filled_[k])
        missing.push_back(metavar_of(*positionals_[k]));
    if (im_.subparsers && im_.subparsers->required_ && !chosen_) missing.push_back(im_.subparsers->dest_);
    if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
  }

  ArgumentParser& parser_;
  const Impl& im_;
  const std::vector<std::string>& args_;
  size_t i_ = 0;  // the argument being read
  Namespace ns_;
  std::vector<std::string> extras_;
  std::vector<const Argument*> positionals_;
  // Runs parallel to positionals_: entry k tells whether positional k has received a value.
  std::vector<bool> filled_;
  // Arguments really given on the command line, which the namespace cannot tell from defaults.
  std::set<const Argument*> seen_;
  // Worked out once before the loop, so the declared flags are not searched again for each
  // argument.
  bool negatives_are_options_ = false;
  bool only_positional_ = false;  // after "--"
  bool chosen_ = false;           // a sub-command took the rest
};

std::pair<Namespace, std::vector<std::string>> ArgumentParser::parse_known_args(
    const std::vector<std::string>& args) {
  // Parse keeps references to the parser and to args; running it within this one expression
  // ensures that both outlive it.
  return Parse(*this, args).run();
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) {
  auto [ns, extras] = parse_known_args(args);
  if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
  // A structured binding is not moved implicitly on return, so without std::move the namespace
  // would be copied.
  return std::move(ns);
}

std::string ArgumentParser::format_usage() const {
  std::vector<std::string> parts;
  const Impl& im = *impl_;
  // Options lead whatever the order of declaration, followed by positionals and then the
  // sub-commands.
  for (const auto& a : im.args) {
    if (is_positional(a)) continue;
    std::string p = a.flags[0];
    if (takes_value(a)) p += " " + metavar_of(a);
    parts.push_back(a.required ? p : "[" + p + "]");
  }
  for (const auto& a : im.args) {
    if (!is_positional(a)) continue;
    std::string m = metavar_of(a);
    parts.push_back(a.nargs == Nargs::One ? m : "[" + m + " ...]");
  }
  if (im.subparsers) {
    std::vector<std::string> names;
    for (const auto& c : im.subparsers->choices_) names.push_back(c.name);
    parts.push_back("{" + join(names, ",") + "} ...");
  }
  std::string head = "usage: " + prog_;
  std::string out = head;
  size_t line_len = out.size();
  std::string indent(head.size() + 1, ' ');
  // Wrapped lines align under the first part, unless a long program name pushes that past column
  // 40; then they are indented by 8.
  if (indent.size() > HELP_WIDTH / 2) indent = std::string(8, ' ');
  for (const auto& p : parts) {
    // The second test prevents a break straight after the program name when the indent matches it,
    // since the new line would have no more room than the old.
    if (line_len + 1 + p.size() > HELP_WIDTH && line_len > indent.size()) {
      out += "\n" + indent + p;
      line_len = indent.size() + p.size();
    } else {
      out += " " + p;
      line_len += 1 + p.size();
    }
  }
  return out + "\n";
}

std::string ArgumentParser::format_help() const {
  const Impl& im = *impl_;
  std::string out = format_usage();
  std::string description(trim(im.description));
  if (!description.empty()) out += "\n" + description + "\n";

  std::string positional_section;
  for (const auto& a : im.args)
    if (is_positional(a)) append_entry(positional_section, metavar_of(a), a.help);
  if (!positional_section.empty()) out += "\npositional arguments:\n" + positional_section;

  std::string option_section;
  for (const auto& a : im.args) {
    if (is_positional(a)) continue;
    std::vector<std::string> forms;
    // The metavar is repeated for each form, as in "-t TOKEN_FILE, --token-file TOKEN_FILE".
    for (const auto& f : a.flags) forms.push_back(takes_value(a) ? f + " " + metavar_of(a) : f);
    append_entry(option_section, join(forms, ", "), a.help);
  }
  if (!option_section.empty()) out += "\noptions:\n" + option_section;

  if (im.subparsers) {
    const SubParsers& sp = *im.subparsers;
    out += "\n" + (sp.title_.empty() ? std::string("commands") : sp.title_) + ":\n";
    if (!sp.help_.empty()) out += "  " + sp.help_ + "\n\n";
    std::vector<std::string> names;
    for (const auto& c : sp.choices_) names.push_back(c.name);
    out += "  {" + join(names, ",") + "}\n";
    // With an indent of 4, a command name of up to 18 characters still shares its line with the
    // help.
    for (const auto& c : sp.choices_) append_entry(out, c.name, c.help, 4);
  }
  return out;
}

const std::string& ArgumentParser::description() const { return impl_->description; }

const std::vector<Argument>& ArgumentParser::arguments() const { return impl_->args; }

// The parser pointers are borrowed and stay valid only as long as this parser does.
std::vector<ArgumentParser::SubCommand> ArgumentParser::subcommands() const {
  std::vector<SubCommand> out;
  if (impl_->subparsers)
    for (const auto& c : impl_->subparsers->choices_)
      out.push_back(SubCommand{c.name, c.help, c.parser.get()});
  return out;
}

// An empty result means that there is no group; a group without a title reports the same
// "commands" heading that format_help prints.
std::string ArgumentParser::subcommands_title() const {
  if (!impl_->subparsers) return {};
  return impl_->subparsers->title_.empty() ? "commands" : impl_->subparsers->title_;
}

std::string ArgumentParser::subcommands_help() const {
  return impl_->subparsers ? impl_->subparsers->help_ : std::string();
}

// Throws and does not end the process, so the caller decides what to do with status 2 and
// destructors still run.
void ArgumentParser::error(const std::string& message) {
  std::cerr << format_usage() << prog_ << ": error: " << message << "\n" << std::flush;
  throw ParserExit{2};
}

// ---- Namespace ----

const Value& Namespace::get(const std::string& key) const {
  // An absent name throws here, and so in the getters built on this one; get_bool,
  // get_optional_string and get_file treat it as unset.
  if (const Value* v = values.find(key)) return *v;
  throw std::out_of_range("no argument named " + key);
}

bool Namespace::get_bool(const std::string& key) const {
  const Value* v = values.find(key);
  if (!v) return false;
  // Null is false, numbers are true unless zero, and texts and lists unless empty, so the text
  // "false" counts as true.
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return false;
        else if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, double>) return x != 0;
        else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>)
          return !x.empty();
        else return x != nullptr;
      },
      *v);
}

long long Namespace::get_int(const std::string& key) const {
  const Value& v = get(key);
  // A flag reads as 1 or 0, but a double is refused and not cut to a whole number.
  if (auto* i = std::get_if<long long>(&v)) return *i;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  throw std::invalid_argument("argument " + key + " is not an integer");
}

double Namespace::get_double(const std::string& key) const {
  const Value& v = get(key);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  throw std::invalid_argument("argument " + key + " is not a number");
}

std::string Namespace::get_string(const std::string& key) const {
  const Value& v = get(key);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  // Null and empty text look the same to the caller here; get_optional_string keeps them apart.
  if (is_null(v)) return "";
  throw std::invalid_argument("argument " + key + " is not a text");
}

std::optional<std::string> Namespace::get_optional_string(const std::string& key) const {
  const Value* v = values.find(key);
  if (!v || is_null(*v)) return std::nullopt;
  if (auto* s = std::get_if<std::string>(v)) return *s;
  throw std::invalid_argument("argument " + key + " is not a text");
}

std::vector<std::string> Namespace::get_list(const std::string& key) const {
  const Value& v = get(key);
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) return *l;
  if (is_null(v)) return {};
  throw std::invalid_argument("argument " + key + " is not a list");
}

std::shared_ptr<OpenedFile> Namespace::get_file(const std::string& key) const {
  // A value of another kind gives a null pointer too, where get_list would throw.
  const Value* v = values.find(key);
  if (!v) return nullptr;
  if (auto* f = std::get_if<std::shared_ptr<OpenedFile>>(v)) return *f;
  return nullptr;
}

// ---- converters ----

Argument option(std::vector<std::string> flags, std::string help, Converter type,
                std::string metavar, ValueHint hint) {
  Argument a;
  a.flags = std::move(flags);
  a.help = std::move(help);
  a.type = std::move(type);
  a.metavar = std::move(metavar);
  a.value_hint = hint;
  return a;
}

Argument flag(std::vector<std::string> flags, std::string help) {
  Argument a;
  a.flags = std::move(flags);
  a.action = Action::StoreTrue;
  a.help = std::move(help);
  return a;
}

Value to_int(const std::string& text) {
  // Parses the trimmed text but quotes the original, so the message shows what was typed.
  const auto v = parse_whole_number<long long>(trim(text));
  if (!v) throw ArgumentTypeError("invalid int value: '" + text + "'");
  return *v;
}

Value to_float(const std::string& text) {
  const std::string t(trim(text));
  // strtod reads overflow as infinity and underflow as zero, which is what we want.
  char* end = nullptr;
  // strtod stops at the first character it cannot use: for "1.5x" end stays before the x, short of
  // the text's end, and the value is refused.
  double v = t.empty() ? 0.0 : std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size())
    throw ArgumentTypeError("invalid float value: '" + text + "'");
  return v;
}

Value open_for_reading(const std::string& path) {
  auto file = std::make_shared<OpenedFile>();
  file->name = path;
  if (path == "-") {
    file->name = "<stdin>";
    file->stream = std::shared_ptr<std::istream>(&std::cin, [](std::istream*) {});
    return file;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw ArgumentTypeError("can't open '" + path + "': " + std::strerror(EISDIR));
  auto in = std::make_shared<std::ifstream>(path);
  if (!in->is_open()) {
    int err = errno;
    throw ArgumentTypeError("can't open '" + path + "': " + std::strerror(err ? err : ENOENT));
  }
  file->stream = in;
  log::note_input_file(path, "the manifest");
  return file;
}

}  // namespace nuv::cli
