/*
 * Pins down the INI dialect through IniData and the conversion functions. Many of the tests are
 * tables: parse() loads each text into a new IniData, so rows cannot affect one another, and
 * error_of() turns an IniError into its message for comparison. Errors found while loading and
 * errors found while reading a value are tested apart, because a bad reference must not stop a
 * file from loading. The merge and file tests keep one object across calls instead, since they
 * check what survives from one call to the next.
 */
#include "config/ini.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "temp_dir_fixture.h"

namespace nuv::config {
namespace {

// An IniError from read_string() passes straight through, which is how the error tests get to see
// parse failures.
IniData parse(const std::string& text, const std::string& source = "test.ini") {
  IniData data;
  data.read_string(text, source);
  return data;
}

// Catches IniError alone, so an exception of another type fails the test. The text for "nothing
// thrown" matches none of the expected messages, so a missing error shows up as a mismatch.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const IniError& e) {
    return e.what();
  }
  return "(no error)";
}

// nullopt in `expected` means that the section or key must be absent. That differs from an empty
// string, which "k =" yields.
struct ReadCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

TEST(IniRead, ValuesAsWritten) {
  // The nested row expands from the inside out: c gives "3", b appends 2 for "32", and a appends 1
  // for "321". In the row with the value on the next lines only, the leading line break stands for
  // the empty text after "k =".
  const ReadCase cases[] = {
      {"equals", "[s]\nk = v\n", "s", "k", "v"},
      {"colon", "[s]\nk: v", "s", "k", "v"},
      {"first separator wins (colon)", "[s]\nk: a=b", "s", "k", "a=b"},
      {"first separator wins (equals)", "[s]\nk = a:b", "s", "k", "a:b"},
      {"white space trimmed", "[s]\n   k  x   =   v  w \t \n", "s", "k  x", "v  w"},
      {"empty value", "[s]\nk =\n", "s", "k", ""},
      {"keys stored in lower case", "[s]\nRetry_Amount = 0", "s", "retry_amount", "0"},
      {"keys looked up in any case", "[s]\nretry_amount = 0", "s", "RETRY_Amount", "0"},
      {"section names are case-sensitive", "[Download]\nk = v", "download", "k", std::nullopt},
      {"missing key", "[s]\nk = v", "s", "other", std::nullopt},
      {"continuation lines", "[s]\nk = a\n  b\n\tc\nj = d", "s", "k", "a\nb\nc"},
      {"line at the key's indent is a new entry", "[s]\n  k = a\n    b\n  j = c", "s", "j", "c"},
      {"deeper than an indented key", "[s]\n  k = a\n    b\n  j = c", "s", "k", "a\nb"},
      {"blank lines inside a value kept, trailing dropped", "[s]\nk = a\n\n  b\n\n\n", "s", "k",
       "a\n\nb"},
      {"comment inside a value skipped", "[s]\nk = a\n# note\n  b", "s", "k", "a\nb"},
      {"comment lines", "# c\n; c\n[s]\n  ; indented\nk = v # kept", "s", "k", "v # kept"},
      {"value on the next lines only", "[s]\nk =\n  a\n  b", "s", "k", "\na\nb"},
      {"CRLF line ends", "[s]\r\nk = v\r\n", "s", "k", "v"},
      {"byte order mark", "\xEF\xBB\xBF[s]\nk = v", "s", "k", "v"},
      {"DEFAULT inherited", "[DEFAULT]\nk = d\n[s]\n", "s", "k", "d"},
      {"own entry wins over DEFAULT", "[DEFAULT]\nk = d\n[s]\nk = own", "s", "k", "own"},
      {"DEFAULT alone makes no section", "[DEFAULT]\nk = d", "s", "k", std::nullopt},
      {"%% is one percent sign", "[s]\nk = 100%%", "s", "k", "100%"},
      {"reference in the section", "[s]\nbase = /data\nk = %(base)s/x", "s", "k", "/data/x"},
      {"reference into DEFAULT, any case", "[DEFAULT]\nbase = /d\n[s]\nk = %(BASE)s/x", "s", "k",
       "/d/x"},
      {"DEFAULT value sees the section's keys", "[DEFAULT]\nk = %(base)s/x\n[s]\nbase = /s", "s",
       "k", "/s/x"},
      {"nested references", "[s]\na = %(b)s1\nb = %(c)s2\nc = 3", "s", "a", "321"},
      {"%% inside a referenced value", "[s]\na = 5%%\nk = %(a)s", "s", "k", "5%"},
      {"UTF-8 text", "[s]\nk = caf\xC3\xA9", "s", "k", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals checks presence and text in one step.
    EXPECT_EQ(parse(c.text).get(c.section, c.key), c.expected);
  }
}

// `fragment` is a part the message must contain, so the remaining wording can change without
// breaking a row.
struct ErrorCase {
  const char* name;
  std::string text;
  const char* fragment;
};

TEST(IniRead, UnparsableFilesNameFileAndLine) {
  const ErrorCase cases[] = {
      {"entry before the first header", "\n# c\nk = v\n[s]", "line 3 holds an entry before"},
      {"repeated section", "[s]\na = 1\n[t]\n[s]", "line 4 repeats the section [s]"},
      {"repeated DEFAULT", "[DEFAULT]\n[s]\n[DEFAULT]", "line 3 repeats the section [DEFAULT]"},
      {"repeated key in any case", "[s]\nk = 1\nK = 2", "line 3 repeats the key \"k\""},
      {"line that is neither", "[s]\njust text", "line 2 is neither"},
      {"entry without a key", "[s]\n= v", "line 2 holds an entry without a key"},
      {"unclosed header", "[s]\n[t", "line 2 is not a valid section header"},
      {"empty header", "[]", "line 1 is not a valid section header"},
      {"invalid UTF-8", "[s]\nk = \xFF", "line 2 is not valid UTF-8"},
      {"truncated UTF-8 sequence", "[s]\nk = caf\xC3", "line 2 is not valid UTF-8"},
      {"UTF-8 surrogate", "[s]\n\nk = \xED\xA0\x80", "line 3 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = error_of([&] { parse(c.text, "/tmp/x.ini"); });
    // The source is just a label here; no file of that name is opened.
    EXPECT_NE(msg.find("\"/tmp/x.ini\""), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.fragment), std::string::npos) << msg;
  }
}

TEST(IniRead, BadPercentSignsFailOnReadNamingTheText) {
  // Messages quote from the offending percent sign onwards, so "a%xb" is reported as "%xb". Where
  // the bad text sits in a referenced value, the message still names k, the key that was asked
  // for.
  const ErrorCase cases[] = {
      {"lone percent", "[s]\nk = 50%", "\"%\""},
      {"percent and a letter", "[s]\nk = a%xb", "\"%xb\""},
      {"reference without s", "[s]\na = 1\nk = %(a)d", "\"%(a)d\""},
      {"unclosed reference", "[s]\nk = %(a", "\"%(a\""},
      {"empty reference", "[s]\nk = %()s", "\"%()s\""},
      {"missing reference", "[s]\nk = x%(missing)s", "\"%(missing)s\" refers to a key"},
      {"bad percent in a referenced value", "[s]\na = 5%\nk = %(a)s", "\"%\""},
      {"reference cycle", "[s]\nk = %(j)s\nj = %(k)s", "deeper than 10 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IniData data = parse(c.text);  // reading the file is fine
    const std::string msg = error_of([&] { data.get("s", "k"); });
    EXPECT_NE(msg.find("The setting \"k\" in section [s]"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.fragment), std::string::npos) << msg;
  }
}

TEST(IniRead, ReferencesNestUpToTheLimit) {
  // k0 -> k1 -> ... -> kN: N nested look-ups.
  auto chain = [](int n) {
    std::string text = "[s]\n";
    for (int i = 0; i < n; ++i)
      text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
    return text + "k" + std::to_string(n) + " = end\n";
  };
  // k0 is expanded at depth 1 and k9 at depth 10, the last one allowed. A chain of 11 would have
  // to reach depth 12 and is refused.
  EXPECT_EQ(parse(chain(MAX_INTERPOLATION_DEPTH - 1)).get("s", "k0"), "end");
  EXPECT_THROW(parse(chain(MAX_INTERPOLATION_DEPTH + 1)).get("s", "k0"), IniError);
}

TEST(IniRead, ExpansionIsBounded) {
  // Each key names the one before ten times: a few hundred bytes that would expand to 1 GB.
  std::string text = "[s]\nk0 = xxxxxxxxxx\n";
  // Each step multiplies the length by ten: k0 has 10 characters, k5 has 1,000,000, just under the
  // limit of 1,048,576, and k8 would have 1,000,000,000. k8 reaches k0 at depth 9, so it is the
  // length limit, not the depth limit, that stops it.
  for (int i = 1; i <= 8; ++i) {
    text += "k" + std::to_string(i) + " = ";
    for (int j = 0; j < 10; ++j) text += "%(k" + std::to_string(i - 1) + ")s";
    text += "\n";
  }
  const IniData data = parse(text);
  EXPECT_EQ(data.get("s", "k5")->size(), 1000000u);  // within the bound
  EXPECT_THROW(data.get("s", "k8"), IniError);
}

TEST(IniRead, LaterTextWinsPerKeyAndSectionsMerge) {
  IniData data;
  data.read_string("[DEFAULT]\nd = 1\n[s]\na = 1\nb = 1\n[t]\nx = 1\n", "first");
  // Replaces b, adds c and leaves a alone. The sections come in another order than in the first
  // text, which must make no difference.
  data.read_string("[s]\nb = 2\nc = 2\n[DEFAULT]\nd = 2\n", "second");
  EXPECT_EQ(data.get("s", "a"), "1");
  EXPECT_EQ(data.get("s", "b"), "2");
  EXPECT_EQ(data.get("s", "c"), "2");
  EXPECT_EQ(data.get("t", "x"), "1");
  // The second text never mentions [t], yet its inherited d changes, because DEFAULT is consulted
  // at each read and not copied into the sections.
  EXPECT_EQ(data.get("t", "d"), "2");

  // A text that fails to parse leaves what was read before untouched.
  EXPECT_THROW(data.read_string("[s]\na = 9\nbroken\n", "third"), IniError);
  // "a = 9" was parsed before the broken line was reached, so the old value shows that merging
  // waits for the whole text.
  EXPECT_EQ(data.get("s", "a"), "1");
}

TEST(IniRead, FilesThatCannotBeOpenedAreSkipped) {
  const TempDir temp;
  const std::filesystem::path& dir = temp.path();
  // Each stream is a temporary that is destroyed at the end of its statement, so the files are
  // flushed and closed before they are read.
  std::ofstream(dir / "good.ini") << "[s]\nk = v\n";
  std::ofstream(dir / "bad.ini") << "[s]\nk\n";

  IniData data;
  // A missing file, a directory and an empty path all give false without adding a section.
  EXPECT_FALSE(data.read_file((dir / "missing.ini").string()));
  EXPECT_FALSE(data.read_file(dir.string()));
  EXPECT_FALSE(data.read_file(""));
  EXPECT_TRUE(data.sections.empty());
  EXPECT_TRUE(data.read_file((dir / "good.ini").string()));
  EXPECT_EQ(data.get("s", "k"), "v");
  // A file that opens but does not parse must throw, not return false; its second line is a key
  // with no separator.
  const std::string msg = error_of([&] { data.read_file((dir / "bad.ini").string()); });
  EXPECT_NE(msg.find((dir / "bad.ini").string()), std::string::npos) << msg;
  EXPECT_NE(msg.find("line 2"), std::string::npos) << msg;
}

TEST(IniConvert, Booleans) {
  for (const char* t : {"1", "yes", "true", "on", "YES", "True", "oN"})
    EXPECT_TRUE(parse_boolean(t, "x")) << t;
  for (const char* t : {"0", "no", "false", "off", "NO", "False", "OFF"})
    EXPECT_FALSE(parse_boolean(t, "x")) << t;
  // Words are matched whole, so neither the shortened "y" nor the longer "truee" passes.
  for (const char* t : {"maybe", "", "2", "y", "truee"}) {
    const std::string msg = error_of([&] { parse_boolean(t, "The setting \"latest\""); });
    // With position 0, rfind() can match only at the start, which makes this a prefix check; the
    // list of accepted words after it is not compared.
    EXPECT_EQ(msg.rfind("The setting \"latest\" is not a boolean: \"" + std::string(t) + "\".", 0),
              0u)
        << msg;
  }
}

TEST(IniConvert, Integers) {
  // The last value is the largest long long and must still be accepted.
  const std::pair<const char*, long long> good[] = {
      {"0", 0}, {"7", 7}, {"+5", 5}, {"-12", -12}, {"007", 7},
      {"9223372036854775807", 9223372036854775807LL}};
  for (const auto& [t, v] : good) EXPECT_EQ(parse_integer(t, "x"), v) << t;
  for (const char* t : {"", "1.5", "12a", "+-1", "-+1", "-", "+", "1e3", "0x10"}) {
    const std::string msg = error_of([&] { parse_integer(t, "x"); });
    EXPECT_EQ(msg, "x is not an integer: \"" + std::string(t) + "\".") << t;
  }
  // Well-formed digits beyond the range get a message of their own, apart from text that is no
  // integer.
  EXPECT_EQ(error_of([] { parse_integer("99999999999999999999", "x"); }),
            "x is out of range: \"99999999999999999999\".");
}

TEST(IniConvert, Decimals) {
  // 1e400 and 1e-400 fit the grammar but not a double, so they become infinity and zero instead of
  // errors.
  const std::pair<const char*, double> good[] = {
      {"5", 5.0},       {"0", 0.0},       {"0.1", 0.1},     {".5", 0.5},   {"5.", 5.0},
      {"-1e-5", -1e-5}, {"1E+16", 1e16},  {"+2.5", 2.5},    {"1e400", HUGE_VAL},
      {"1e-400", 0.0}};
  for (const auto& [t, v] : good) EXPECT_EQ(parse_decimal(t, "x"), v) << t;
  // "inf" and "nan" are refused although the standard conversions read them.
  for (const char* t : {"", "abc", "1e", ".", "e5", "inf", "nan", "1.2.3", "--1", "1,5", "5 s"}) {
    const std::string msg = error_of([&] { parse_decimal(t, "x"); });
    EXPECT_EQ(msg, "x is not a decimal number: \"" + std::string(t) + "\".") << t;
  }
}

TEST(IniConvert, TypedGettersNameTheSetting) {
  const IniData data = parse("[download]\nlatest = maybe\nn = 3\nw = 0\n");
  // The key is stored as "n"; asking for "N" shows that the typed getters ignore case as well.
  EXPECT_EQ(data.get_integer("download", "N"), 3);
  EXPECT_EQ(data.get_decimal("download", "w"), 0.0);
  // An absent key gives nullopt without reaching the conversion, so there is no error about empty
  // text.
  EXPECT_EQ(data.get_boolean("download", "missing"), std::nullopt);
  const std::string msg = error_of([&] { data.get_boolean("download", "latest"); });
  EXPECT_EQ(msg.rfind("The setting \"latest\" in section [download] is not a boolean: \"maybe\".",
                      0),
            0u)
      << msg;
}

}  // namespace
}  // namespace nuv::config
