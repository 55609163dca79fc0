/*
 * Generates completion scripts as text from the tree of argument parsers. Both generators first
 * flatten the tree with nodes() into parsers paired with their command path. The bash script is a
 * single function that rebuilds the path from the words typed and looks it up in case patterns of
 * the form "path|word". The zsh script has one function per parser, and a parser with sub-commands
 * hands over to the function of the one chosen. The option passed as `anywhere_file_option` is
 * offered at every level in zsh and takes a value at every level in bash, whether or not a parser
 * declares it.
 */
#include "docs/completion.h"

#include <string_view>
#include <vector>

#include "cli/argparse.h"
#include "common/strings.h"

namespace nuv::docs {

namespace {

// A parser with the sub-command names that lead to it ("" for the main parser,
// "settings download" for a choice under settings).
struct Node {
  std::string path;
  // Borrowed from the tree, which must outlive the node.
  const cli::ArgumentParser* parser;
};

// Adds a parser before its children, so the main parser comes first. The space is added only below
// the top level, which keeps a first-level path free of a leading one.
void walk(const cli::ArgumentParser& parser, const std::string& path, std::vector<Node>& out) {
  out.push_back(Node{path, &parser});
  for (const auto& sub : parser.subcommands())
    walk(*sub.parser, path.empty() ? sub.name : path + " " + sub.name, out);
}

std::vector<Node> nodes(const cli::ArgumentParser& main) {
  std::vector<Node> out;
  walk(main, "", out);
  return out;
}

// ---- bash ----

// A word of a bash case pattern, quoted.
std::string bash_quote(const std::string& text) {
  // A single quote cannot appear inside single quotes, so it closes the word, adds an escaped
  // quote and opens the word again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Patterns "command|option" for the value options of every parser that carry `hint`
// (any hint when `any` is set).
std::vector<std::string> value_patterns(const std::vector<Node>& tree, bool any,
                                        cli::ValueHint hint) {
  // The quotes keep the "|" between path and flag literal; unquoted, bash would read it as a
  // divider between two patterns. Each spelling of an option gets its own pattern.
  std::vector<std::string> out;
  for (const auto& n : tree)
    for (const auto& a : n.parser->arguments())
      if (!cli::is_positional(a) && cli::takes_value(a) && (any || a.value_hint == hint))
        for (const auto& flag : a.flags) out.push_back(bash_quote(n.path + "|" + flag));
  return out;
}

}  // namespace

std::string bash_completion(const cli::ArgumentParser& main,
                            const std::string& anywhere_file_option) {
  const std::vector<Node> tree = nodes(main);
  const std::string fn = "_" + main.prog();
  std::string name = fn;
  // The function name takes underscores for dashes: the program "my-tool" gets "_my_tool".
  for (auto& c : name)
    if (c == '-') c = '_';
  // The star stays outside the quotes so that it matches any command path, while the rest is taken
  // literally.
  const std::string anywhere = "*" + bash_quote("|" + anywhere_file_option);

  std::vector<std::string> commands;
  for (const auto& n : tree)
    for (const auto& sub : n.parser->subcommands())
      commands.push_back(bash_quote(n.path + "|" + sub.name));

  // A case arm for the patterns, or nothing when there are none.
  const auto arm = [](const std::vector<std::string>& patterns, const std::string& indent,
                      const std::string& body) {
    // An arm without a pattern would be a syntax error in the script.
    if (patterns.empty()) return std::string();
    return indent + join(patterns, " | ") + ")\n" + body;
  };
  std::vector<std::string> skip_value = value_patterns(tree, true, {});
  skip_value.push_back(anywhere);
  std::vector<std::string> files = value_patterns(tree, false, cli::ValueHint::File);
  files.push_back(anywhere);

  std::string out;
  out += "# bash completion for " + main.prog() + ", generated from its command tree.\n";
  out += name + "() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  out += "  local cmd='' i\n";
  out += "  # The commands chosen so far; an option's value is never one.\n";
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "    case \"$cmd|${COMP_WORDS[i]}\" in\n";
  // Stands before the command arm because bash takes the first match. The extra i++ here and the
  // loop's own step together pass over the option and its value.
  out += arm(skip_value, "      ", "        ((i++)) ;;\n");
  // Builds the same form as Node::path: empty, then "settings", then "settings download". The ":+"
  // part adds the space only when cmd already holds something.
  out += arm(commands, "      ", "        cmd=${cmd:+$cmd }${COMP_WORDS[i]} ;;\n");
  out += "    esac\n";
  out += "  done\n";
  out += "  case \"$cmd|$prev\" in\n";
  out += arm(value_patterns(tree, false, cli::ValueHint::Directory), "    ",
             "      compopt -o filenames 2>/dev/null\n"
             "      mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
             "      return ;;\n");
  // Follows the directory arm, so a parser that declares the anywhere option with a Directory hint
  // gets directories; otherwise this arm answers for it.
  out += arm(files, "    ",
             "      compopt -o filenames 2>/dev/null\n"
             "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
             "      return ;;\n");
  // Returns with an empty list, so that commands and options are not offered where a free value is
  // expected.
  out += arm(value_patterns(tree, false, cli::ValueHint::None), "    ",
             "      COMPREPLY=()\n"
             "      return ;;\n");
  out += "  esac\n";
  out += "  local words\n";
  out += "  case \"$cmd\" in\n";
  // Writes one arm per parser: its options once the word starts with "-", otherwise its
  // sub-commands. A parser without sub-commands offers no words.
  for (const auto& n : tree) {
    std::vector<std::string> words;
    if (!n.parser->subcommands().empty()) {
      for (const auto& sub : n.parser->subcommands()) words.push_back(sub.name);
    }
    std::vector<std::string> options;
    for (const auto& a : n.parser->arguments())
      if (!cli::is_positional(a))
        for (const auto& flag : a.flags) options.push_back(flag);
    out += "    " + bash_quote(n.path) + ")\n";
    out += "      if [[ $cur == -* ]]; then words=" + bash_quote(join(options, " ")) +
           "; else words=" + bash_quote(join(words, " ")) + "; fi ;;\n";
  }
  out += "    *) words='' ;;\n";
  out += "  esac\n";
  out += "  mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$cur\")\n";
  out += "}\n";
  out += "complete -F " + name + " " + main.prog() + "\n";
  return out;
}

// ---- zsh ----

namespace {

// Text inside a single-quoted zsh word.
std::string zsh_single(const std::string& text) {
  // Adds no outer quotes, unlike bash_quote(), because callers place the text inside a larger
  // quoted word.
  std::string out;
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out;
}

// Text inside a part of an _arguments entry, with the characters that would end that part
// escaped: brackets in an explanation ("[...]"), colons in a message (":...:").
std::string zsh_escaped(const std::string& text, std::string_view special) {
  // Escapes for _arguments first and for the shell last, since the shell removes its quoting
  // before _arguments reads the entry. Backslashes are doubled so that they stay literal; "a:b" in
  // a message becomes "a\:b".
  std::string out;
  for (char c : text) {
    if (c == '\\' || special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return zsh_single(out);
}
std::string zsh_explanation(const std::string& text) { return zsh_escaped(text, "[]"); }
std::string zsh_message(const std::string& text) { return zsh_escaped(text, ":"); }

std::string zsh_action(cli::ValueHint hint) {
  switch (hint) {
    case cli::ValueHint::File: return "_files";
    case cli::ValueHint::Directory: return "_files -/";
    case cli::ValueHint::None: break;
  }
  // A lone space makes _arguments show the message without offering matches.
  return " ";
}

// Definitions and calls both take their names from here, so they agree: program "p" and path
// "settings download" give "_p_settings_download".
std::string zsh_function(const std::string& prog, const std::string& path) {
  std::string fn = "_" + prog;
  if (!path.empty()) fn += "_" + path;
  for (auto& c : fn)
    if (c == ' ') c = '_';
  return fn;
}

// One _arguments entry per argument of the parser.
std::vector<std::string> zsh_specs(const cli::ArgumentParser& parser) {
  std::vector<std::string> specs;
  for (const auto& a : parser.arguments()) {
    const std::string help = zsh_explanation(a.help);
    if (cli::is_positional(a)) {
      // A repeatable positional FILE with a file hint becomes '*:FILE:_files'.
      const std::string meta = zsh_message(cli::metavar_of(a));
      specs.push_back(std::string("'") + (a.nargs == cli::Nargs::ZeroOrMore ? "*" : "") + ":" +
                      meta + ":" + zsh_action(a.value_hint) + "'");
      continue;
    }
    std::string value;
    if (cli::takes_value(a))
      value = ":" + zsh_message(cli::metavar_of(a)) + ":" + zsh_action(a.value_hint);
    const bool repeatable = a.action == cli::Action::AppendConst;
    const bool ends = a.action == cli::Action::Help || a.action == cli::Action::Version;
    // "(- *)" rules out all other options and arguments after help or version. Otherwise an option
    // excludes its own spellings, so that typing -o stops --out from being offered; a repeatable
    // option must not, or it could be given only once.
    std::string exclusions;
    if (ends) exclusions = "(- *)";
    else if (!repeatable && a.flags.size() > 1) exclusions = "(" + join(a.flags, " ") + ")";
    const std::string star = repeatable ? "*" : "";
    if (a.flags.size() == 1) {
      specs.push_back("'" + exclusions + star + a.flags[0] + "[" + help + "]" + value + "'");
    } else {
      // The braces stand outside the quotes so that the shell expands them: '(-o
      // --out)'{-o,--out}'[help]' becomes one entry per flag.
      specs.push_back("'" + exclusions + "'" + star + "{" + join(a.flags, ",") + "}'[" + help +
                      "]" + value + "'");
    }
  }
  return specs;
}

}  // namespace

std::string zsh_completion(const cli::ArgumentParser& main,
                           const std::string& anywhere_file_option) {
  const std::string& prog = main.prog();
  const std::vector<Node> tree = nodes(main);
  // Help for levels that do not declare the option, taken from the first parser in tree order that
  // has a text for it.
  std::string anywhere_help;
  for (const auto& n : tree)
    for (const auto& a : n.parser->arguments())
      for (const auto& flag : a.flags)
        if (flag == anywhere_file_option && anywhere_help.empty()) anywhere_help = a.help;
  std::string out = "#compdef " + prog + "\n";
  out += "# zsh completion for " + prog + ", generated from its command tree.\n";
  for (const auto& n : tree) {
    std::vector<std::string> specs = zsh_specs(*n.parser);
    // Prevents a second entry for the option where the parser already has its own.
    bool declared = false;
    for (const auto& a : n.parser->arguments())
      for (const auto& flag : a.flags) declared = declared || flag == anywhere_file_option;
    if (!declared)
      specs.push_back("'" + anywhere_file_option + "[" + zsh_explanation(anywhere_help) +
                      "]:FILE:_files'");
    const auto subs = n.parser->subcommands();
    out += "\n" + zsh_function(prog, n.path) + "() {\n";
    if (subs.empty()) {
      out += "  _arguments -s -S \\\n    " + join(specs, " \\\n    ") + "\n}\n";
      continue;
    }
    // These set `state` for the case statement below. The double colon in the second narrows
    // `words` to the remaining arguments, which is why $words[1] is the sub-command there.
    specs.push_back("'1:command:->command'");
    specs.push_back("'*::argument:->argument'");
    // Local because _arguments writes to them, and the function of a sub-command runs inside this
    // one. `ret` stays 1 until some step succeeds.
    out += "  local curcontext=$curcontext state line ret=1\n";
    out += "  _arguments -C -s -S \\\n    " + join(specs, " \\\n    ") + " && ret=0\n";
    out += "  case $state in\n";
    out += "    command)\n";
    out += "      local -a commands=(\n";
    for (const auto& sub : subs)
      out += "        '" + zsh_single(sub.name) + ":" + zsh_single(sub.help) + "'\n";
    out += "      )\n";
    out += "      _describe -t commands command commands && ret=0 ;;\n";
    out += "    argument)\n";
    // substr(1) drops the leading underscore, so "_p" and the word "settings" give the context
    // "p-settings".
    out += "      curcontext=${curcontext%:*:*}:" + zsh_function(prog, n.path).substr(1) +
           "-$words[1]:\n";
    out += "      case $words[1] in\n";
    for (const auto& sub : subs) {
      // Joined as in walk(), so that the call names the function written for that child.
      const std::string child = n.path.empty() ? sub.name : n.path + " " + sub.name;
      out += "        " + sub.name + ") " + zsh_function(prog, child) + " && ret=0 ;;\n";
    }
    out += "      esac ;;\n";
    out += "  esac\n";
    out += "  return ret\n";
    out += "}\n";
  }
  // Autoloaded, the file's body runs the completion; sourced, it registers itself.
  const std::string top = zsh_function(prog, "");
  out += "\nif [ \"$funcstack[1]\" = \"" + top + "\" ]; then\n  " + top +
         " \"$@\"\nelse\n  compdef " + top + " " + prog + "\nfi\n";
  return out;
}

}  // namespace nuv::docs
