/*
 * Feeds argument lists to the command-line parser and checks the values, exit status and printed
 * text that result. Most cases build a fresh Tree, pass it through run(), which turns a parse or
 * an exit into an Outcome, and then compare fields of that Outcome. The tests of leftover
 * arguments, declaration mistakes and number converters call the parser directly, because they
 * need no captured output.
 */
#include "cli/argparse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace nuv::cli {
namespace {

// The destination stays empty, so the parser derives it: {"-n", "--n-processes"} is read back as
// "n_processes". A name without dashes, such as "file_ids", declares a positional.
Argument opt(std::vector<std::string> flags, Converter type = nullptr) {
  Argument a;
  a.flags = std::move(flags);
  a.type = std::move(type);
  return a;
}

// Takes one argument, whereas the library's own flag() also needs a help text, so the short calls
// below resolve to this overload.
Argument flag(std::vector<std::string> flags) {
  Argument a;
  a.flags = std::move(flags);
  a.action = Action::StoreTrue;
  return a;
}

struct Outcome {
  int status = -1;  // -1: parsed without exit
  std::string out, err;
  Namespace ns;
};

// ParserExit is caught here so that both captures are always ended after an exit; googletest
// allows only one capture per stream at a time. On an exit the assignment to ns never happens, so
// it stays empty and only status and text are meaningful.
Outcome run(ArgumentParser& p, const std::vector<std::string>& args) {
  Outcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    o.ns = p.parse_args(args);
  } catch (const ParserExit& e) {
    o.status = e.status;
  }
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// A small tree like the program's: a main parser, a parent option set, two commands.
struct Tree {
  ArgumentParser main{"prog", "A test program"};
  // Built without -h, because its arguments are copied into "get", which already has its own -h.
  ArgumentParser common{"prog", "", false};
  ArgumentParser* get = nullptr;
  ArgumentParser* show = nullptr;
  Tree() {
    Argument version;
    version.flags = {"--version"};
    version.action = Action::Version;
    version.version = "1.2.3";
    main.add_argument(version);
    Argument debug;
    debug.flags = {"--debug"};
    // Named explicitly, since the name derived from the flag would be "debug".
    debug.dest = "log_levels";
    debug.action = Action::AppendConst;
    debug.const_value = std::string("DEBUG");
    debug.default_value = std::vector<std::string>{"INFO"};
    // The shared options must be declared before add_parser below, which copies them at that
    // moment.
    common.add_argument(debug);
    common.add_argument(opt({"-t", "--token-file"}));
    auto& sp = main.add_subparsers("commands", "pick one", "command", true);
    // The child parsers are owned by main's group of sub-commands, so these pointers stay valid as
    // long as main does.
    get = &sp.add_parser("get", "fetch things", {&common});
    show = &sp.add_parser("show", "show things");
    ValueMap defaults;
    defaults.set("dir", std::string("."));
    // Set to true although the option can only set true as well, which lets a test show that
    // leaving out -k does not reset it.
    defaults.set("no_verify", true);
    defaults.set("retry_amount", 1LL);
    defaults.set("only_in_settings", std::string("kept"));
    get->set_defaults(defaults);
    get->set_handler([](Namespace&) { return true; });
    get->add_argument(opt({"-d", "--dir"}));
    get->add_argument(flag({"-k", "--no-verify"}));
    get->add_argument(flag({"--no-related"}));
    get->add_argument(opt({"-n", "--n-processes"}, to_int));
    get->add_argument(opt({"--retry-amount"}, to_int));
    get->add_argument(opt({"--wait-time"}, to_float));
    get->add_argument(opt({"-m", "--manifest"}, open_for_reading));
    Argument ids = opt({"file_ids"});
    ids.metavar = "file_id";
    ids.nargs = Nargs::ZeroOrMore;
    get->add_argument(ids);
    // A second level of commands, so "show" alone is incomplete and "show one" is the shortest
    // valid form.
    auto& choices = show->add_subparsers("sections", "", "section", true);
    choices.add_parser("one", "first").set_handler([](Namespace&) { return false; });
  }
};

TEST(ArgParse, ValuesDefaultsAndHandler) {
  Tree t;
  // "--retry" abbreviates --retry-amount, "-n4" carries its value attached, and "a" and "b" are
  // gathered around the options. After "--", "-x" and "-" join them as plain values.
  auto o = run(t.main, {"get", "--dir=out", "a", "-n4", "--debug", "b", "--retry", "0", "--",
                        "-x", "-"});
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(o.ns.get_string("command"), "get");
  EXPECT_EQ(o.ns.get_string("dir"), "out");
  EXPECT_EQ(o.ns.get_int("n_processes"), 4);
  // A typed 0 replaces the default 1, so zero must not be treated as "not given".
  EXPECT_EQ(o.ns.get_int("retry_amount"), 0);
  EXPECT_EQ(o.ns.get_list("log_levels"), (std::vector<std::string>{"INFO", "DEBUG"}));
  EXPECT_EQ(o.ns.get_list("file_ids"), (std::vector<std::string>{"a", "b", "-x", "-"}));
  // A configured true cannot be switched off; settings without an option still arrive.
  EXPECT_TRUE(o.ns.get_bool("no_verify"));
  EXPECT_FALSE(o.ns.get_bool("no_related"));
  EXPECT_EQ(o.ns.get_string("only_in_settings"), "kept");
  EXPECT_FALSE(o.ns.get_optional_string("token_file"));
  EXPECT_EQ(o.ns.get_file("manifest"), nullptr);
  ASSERT_TRUE(o.ns.func);
  EXPECT_TRUE(o.ns.func(o.ns));

  auto d = run(t.main, {"get"});
  ASSERT_EQ(d.status, -1) << d.err;
  EXPECT_EQ(d.ns.get_string("dir"), ".");
  EXPECT_EQ(d.ns.get_int("retry_amount"), 1);
  EXPECT_EQ(d.ns.get_list("log_levels"), (std::vector<std::string>{"INFO"}));
  EXPECT_TRUE(d.ns.get_list("file_ids").empty());
  // Only the chosen branch contributes destinations; "section" belongs to "show".
  EXPECT_FALSE(d.ns.has("section"));
}

TEST(ArgParse, ValuesThatLookLikeOptions) {
  Tree t;
  // "-" and negative numbers are values; "--" ends the options.
  auto o = run(t.main, {"get", "-d", "-", "-n", "-3", "--wait-time", "-1.5", "-k", "--", "-d"});
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(o.ns.get_string("dir"), "-");
  EXPECT_EQ(o.ns.get_int("n_processes"), -3);
  EXPECT_DOUBLE_EQ(o.ns.get_double("wait_time"), -1.5);
  EXPECT_EQ(o.ns.get_list("file_ids"), (std::vector<std::string>{"-d"}));
}

TEST(ArgParse, Faults) {
  // Some rows depend on which parser reads a word. "--version" is known to main but not to "get".
  // In "--bogus x" the x is taken by file_ids, so only "--bogus" is left over, while "show one"
  // takes no positionals and "extra" is reported along with the earlier "--bogus".
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "the following arguments are required: command"},
      {{"show"}, "the following arguments are required: section"},
      {{"nope"}, "argument command: invalid choice: 'nope' (choose from 'get', 'show')"},
      {{"get", "-n", "x"}, "argument -n/--n-processes: invalid int value: 'x'"},
      {{"get", "--n-processes=4.5"}, "argument -n/--n-processes: invalid int value: '4.5'"},
      {{"get", "--wait-time", "soon"}, "argument --wait-time: invalid float value: 'soon'"},
      {{"get", "--dir"}, "argument -d/--dir: expected one argument"},
      {{"get", "--dir", "--debug"}, "argument -d/--dir: expected one argument"},
      {{"get", "--no"}, "ambiguous option: --no could match --no-verify, --no-related"},
      {{"get", "--no-verify=1"}, "argument -k/--no-verify: ignored explicit argument '1'"},
      {{"get", "-m", "/nonexistent/m.tsv"},
       "argument -m/--manifest: can't open '/nonexistent/m.tsv': No such file or directory"},
      {{"get", "-m", "/"}, "argument -m/--manifest: can't open '/': Is a directory"},
      {{"get", "--bogus", "x"}, "unrecognized arguments: --bogus"},
      {{"get", "--version"}, "unrecognized arguments: --version"},
      {{"--bogus", "show", "one", "extra"}, "unrecognized arguments: --bogus extra"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto o = run(t.main, c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    // The trailing newline in the search pins the end of the message, so extra text after it would
    // fail.
    EXPECT_NE(o.err.find("error: " + c.message + "\n"), std::string::npos)
        << "expected " << c.message << "\ngot " << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST(ArgParse, PlainErrorFormat) {
  Tree t;
  auto o = run(t.main, {"get", "-n", "x"});
  // The usage printed is that of "get", the parser that met the fault, not that of main.
  EXPECT_EQ(o.err, t.get->format_usage() +
                       "prog get: error: argument -n/--n-processes: invalid int value: 'x'\n");
}

TEST(ArgParse, HelpAndVersion) {
  Tree t;
  auto v = run(t.main, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "1.2.3\n");

  auto h = run(t.main, {"-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.out, t.main.format_help());
  EXPECT_NE(h.out.find("usage: prog [-h] [--version] {get,show} ..."), std::string::npos);
  EXPECT_NE(h.out.find("commands:\n  pick one\n"), std::string::npos);
  EXPECT_NE(h.out.find("    get                 fetch things\n"), std::string::npos);

  // -h belongs to the parser that reads it, and wins over later faults.
  auto g = run(t.main, {"get", "-h", "-n", "x"});
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.out, t.get->format_help());
  // --debug and -t appear here because they were copied from the parent option set.
  EXPECT_NE(g.out.find("usage: prog get [-h] [--debug] [-t TOKEN_FILE]"), std::string::npos);
  EXPECT_NE(g.out.find("  -d DIR, --dir DIR\n"), std::string::npos);
  EXPECT_NE(g.out.find("positional arguments:\n  file_id"), std::string::npos);

  auto s = run(t.main, {"show", "one", "-h"});
  EXPECT_EQ(s.status, 0);
  EXPECT_NE(s.out.find("usage: prog show one [-h]"), std::string::npos);
}

TEST(ArgParse, ShortFlagClusters) {
  Tree t;
  Argument v = flag({"-v"});
  t.get->add_argument(v);
  // k and v take no value, so the letters after them are read as further flags; n does take one
  // and ends the word, so the next argument, 7, becomes its value.
  auto o = run(t.main, {"get", "-kvn", "7"});
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_TRUE(o.ns.get_bool("v"));
  EXPECT_EQ(o.ns.get_int("n_processes"), 7);
}

TEST(ArgParse, OpensFilesWhileParsing) {
  // mkstemp overwrites the six X's in place, so this must be a writable array rather than a
  // pointer to a literal.
  char path[] = "/tmp/argparse_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "id\nabc\n", 7), 7);
  close(fd);
  Tree t;
  auto o = run(t.main, {"get", "--man", path});
  ASSERT_EQ(o.status, -1) << o.err;
  auto f = o.ns.get_file("manifest");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, path);
  std::string first;
  std::getline(*f->stream, first);
  EXPECT_EQ(first, "id");
  std::remove(path);

  Tree u;
  auto s = run(u.main, {"get", "-m", "-"});
  ASSERT_EQ(s.status, -1) << s.err;
  // Compares addresses: "-" must yield std::cin itself, not another stream on the same input.
  EXPECT_EQ(s.ns.get_file("manifest")->stream.get(), &std::cin);
}

TEST(ArgParse, KnownArgsKeepTheRestInOrder) {
  ArgumentParser pre("prog", "", false);
  pre.add_argument(opt({"--config"}));
  // In the second row "--conf=x" and "--co y" both abbreviate --config, and the later one wins. In
  // the third, "--" ends option reading and stays in the rest, so --config after it is not
  // recognised. In the last, "--config=" gives an empty string, which differs from no value, and
  // "--color_off" is no abbreviation of --config.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> config;
    std::vector<std::string> rest;
  } cases[] = {
      {{"get", "a", "--config", "x", "b"}, "x", {"get", "a", "b"}},
      {{"--conf=x", "get", "-t", "tok", "--co", "y"}, "y", {"get", "-t", "tok"}},
      {{"get", "-h", "--", "--config", "z"}, std::nullopt, {"get", "-h", "--", "--config", "z"}},
      {{"--color_off", "-kn4", "--config=", "show"}, "", {"--color_off", "-kn4", "show"}},
  };
  for (const auto& c : cases) {
    // One parser serves all rows, so a value must not carry over: "y" from the second row has to
    // be gone in the third.
    auto [ns, rest] = pre.parse_known_args(c.args);
    EXPECT_EQ(ns.get_optional_string("config"), c.config);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(ArgParse, DeclarationMistakesAreCaught) {
  ArgumentParser p("prog");
  p.add_argument(opt({"-d", "--dir"}));
  EXPECT_THROW(p.add_argument(opt({"--dir"})), std::logic_error);
  // Clashes with the -h that the constructor adds by default.
  EXPECT_THROW(p.add_argument(opt({"-h"})), std::logic_error);
}

TEST(Converters, Numbers) {
  EXPECT_EQ(std::get<long long>(to_int("42")), 42);
  EXPECT_EQ(std::get<long long>(to_int("-7")), -7);
  EXPECT_EQ(std::get<long long>(to_int(" 8 ")), 8);
  // Trailing text, fractions and hex are refused, and the twenty-digit number exceeds long long,
  // so it is refused rather than clamped.
  for (const char* bad : {"", "4x", "1.0", "0x10", "99999999999999999999"})
    EXPECT_THROW(to_int(bad), ArgumentTypeError) << bad;
  // Whole-number text must still produce a double; std::get would throw if the value held an
  // integer.
  EXPECT_DOUBLE_EQ(std::get<double>(to_float("5")), 5.0);
  EXPECT_DOUBLE_EQ(std::get<double>(to_float("2.5e1")), 25.0);
  for (const char* bad : {"", "1,5", "five"}) EXPECT_THROW(to_float(bad), ArgumentTypeError) << bad;
}

}  // namespace
}  // namespace nuv::cli
