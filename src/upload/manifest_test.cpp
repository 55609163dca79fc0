/*
 * Tests reading, schema checks and YAML writing through the public functions. Schema and limit
 * cases run through load(), so parsing and validation both take part, while the cases on scalars
 * and tags call parse_yaml directly, where no schema can cause the failure. The writer's output is
 * compared with exact text in one test and parsed back in both. Table rows are announced with
 * SCOPED_TRACE, so a failure inside a loop shows which row it belongs to.
 */
#include "upload/manifest.h"

#include <gtest/gtest.h>

#include <sstream>

#include "upload/exceptions.h"

namespace nuv::upload {
namespace {

// Has the form of a UUID, so rows meant to fail do so for the key they change and not for the id.
const char* ID = "0a1b2c3d-0000-4000-8000-00000000abcd";

// Wraps the text in a stream, as load() expects; exceptions from parsing and from validation both
// reach the test.
nlohmann::json load_text(const std::string& text, const nlohmann::json& schema = UPLOAD_MANIFEST_SCHEMA) {
  std::istringstream in(text);
  return load(in, schema);
}

// One row of the table. The entry is pasted after "- ", so it has to fit on a single line.
struct SchemaCase {
  const char* name;
  std::string entry;  // YAML flow map of one entry
  bool valid;
};

TEST(ManifestSchema, EntryCases) {
  const std::string id = ID;
  // Accepted rows show that either name key will do and that unknown keys pass. Most refused rows
  // differ from an accepted one in a single point. The md5 values need no quotes, since their
  // letters keep them from resolving as numbers.
  const SchemaCase cases[] = {
      {"id, file_name, project_id", "{id: " + id + ", file_name: a.bam, project_id: P-Q}", true},
      {"id, local_file_path, project_id", "{id: " + id + ", local_file_path: /x/a.bam, project_id: P-Q}", true},
      {"both name keys", "{id: " + id + ", file_name: a, local_file_path: b, project_id: P-Q}", true},
      {"upper-case id", "{id: 0A1B2C3D-0000-4000-8000-00000000ABCD, file_name: a, project_id: P-Q}", true},
      {"extra keys", "{id: " + id + ", file_name: a, project_id: P-Q, note: [1, 2]}", true},
      {"integer file_size", "{id: " + id + ", file_name: a, project_id: P-Q, file_size: 12}", true},
      {"lower-case md5", "{id: " + id + ", file_name: a, project_id: P-Q, md5sum: 0123456789abcdef0123456789abcdef}", true},
      {"only id and project_id", "{id: " + id + ", project_id: P-Q}", false},
      {"upper-case md5", "{id: " + id + ", file_name: a, project_id: P-Q, md5sum: 0123456789ABCDEF0123456789ABCDEF}", false},
      {"file_size as text", "{id: " + id + ", file_name: a, project_id: P-Q, file_size: '12'}", false},
      {"id not a uuid", "{id: abc, file_name: a, project_id: P-Q}", false},
      {"project_id null", "{id: " + id + ", file_name: a, project_id: null}", false},
      {"file_name a number", "{id: " + id + ", file_name: 12, project_id: P-Q}", false},
      {"entry not a map", "just-text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = "files:\n- " + c.entry + "\n";
    if (c.valid) {
      EXPECT_NO_THROW(load_text(doc));
    } else {
      EXPECT_THROW(load_text(doc), ValidationError);
    }
  }
}

TEST(ManifestSchema, DocumentLevel) {
  EXPECT_NO_THROW(load_text("files: []\n"));
  EXPECT_NO_THROW(load_text("other: 1\n"));             // no files list at all passes
  EXPECT_NO_THROW(load_text("files: not-a-list\n"));    // files has no type of its own
  EXPECT_THROW(load_text(""), ValidationError);         // empty document is null
  EXPECT_THROW(load_text("- a\n- b\n"), ValidationError);
  // ValidationError is a user-facing error and carries the validator's report.
  try {
    // Lacks both name keys. The exception is caught as the base class, which pins down that
    // callers handling ClientError also receive validation failures.
    load_text(std::string("files:\n- {id: ") + ID + ", project_id: P-Q}\n");
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

TEST(ManifestReader, PlainDataOnly) {
  // The pairs show what quoting and tags change: 12 is a number but '12' and !!str 7 are text, and
  // a bare `i:` is null while "" is an empty text. 0x10 is read as 16.
  const nlohmann::json doc = parse_yaml(
      "a: 12\nb: '12'\nc: ~\nd: true\ne: 1.5\nf: 0x10\ng: text\nh: !!str 7\ni:\nj: \"\"\n");
  EXPECT_EQ(doc["a"], 12);
  EXPECT_EQ(doc["b"], "12");
  EXPECT_TRUE(doc["c"].is_null());
  EXPECT_EQ(doc["d"], true);
  EXPECT_EQ(doc["e"], 1.5);
  EXPECT_EQ(doc["f"], 16);
  EXPECT_EQ(doc["g"], "text");
  EXPECT_EQ(doc["h"], "7");
  EXPECT_TRUE(doc["i"].is_null());
  EXPECT_EQ(doc["j"], "");
  // Tags that would construct application objects are refused.
  EXPECT_THROW(parse_yaml("a: !!python/object:os.system x\n"), std::runtime_error);
  EXPECT_THROW(parse_yaml("a: !custom x\n"), std::runtime_error);
  // The list is never closed, so this is a syntax error, unlike the refused tags above.
  EXPECT_THROW(parse_yaml("a: [1\n"), std::exception);
  // A second document is refused, not dropped.
  EXPECT_THROW(parse_yaml("a: 1\n---\nb: 2\n"), std::runtime_error);
  // A stray comma once made the reader find empty documents for ever.
  EXPECT_THROW(parse_yaml(","), std::runtime_error);
  EXPECT_THROW(parse_yaml("\"a\","), std::runtime_error);
}

// A billion laughs: each level names the one before it nine times.
std::string alias_bomb(int levels) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Level i expands to 9^(i+1) leaves. Three levels stop at 729, well within the allowance; nine
  // reach 387,420,489 from a text that stays short.
  for (int i = 1; i < levels; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  return text;
}

TEST(ManifestReader, BoundedExpansionAndNesting) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // empty: accepted
  };
  // Three different limits are reached here. 70 brackets pass yaml-cpp but exceed the converter's
  // 64 levels, 5000 are stopped by yaml-cpp's own guard with another message, and the alias bomb
  // runs out of values. The 60 brackets under a key reach depth 60 and pass.
  const Case cases[] = {
      {"alias bomb", alias_bomb(9), "expands to more than"},
      {"a few aliases", alias_bomb(3) + "files: []\n", ""},
      {"deep flow nesting", std::string(70, '[') + std::string(70, ']') + "\n", "nests deeper than 64 levels"},
      {"an alias inside its own anchor", "a: &a [1, *a]\n", "nests deeper than 64 levels"},
      {"deeper than the reader allows", std::string(5000, '[') + std::string(5000, ']') + "\n", "nests too deeply"},
      {"nesting within the bound", "files: []\nother: " + std::string(60, '[') + std::string(60, ']') + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!*c.message) {
      EXPECT_NO_THROW(load_text(c.text));
      continue;
    }
    try {
      load_text(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      // The limits share one exception type, so the message is what shows that the intended one
      // was hit.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ResumeYaml, BlockStyleSortedAscii) {
  // Chosen to cover the layout rules: a list nested in a map, a null, a key that needs quotes, and
  // a text with a non-ASCII letter, quotes and a line break.
  nlohmann::json entry = {{"path", "."},       {"id", ID},           {"upload_id", "u-1"},
                          {"project_id", nullptr}, {"file_name", "caf\xc3\xa9 \"x\"\n"},
                          {"file_size", 12},  {"yes", true},        {"extra", {{"b", 1}, {"a", {1, 2}}}},
                          {"md5sum", "123"}};
  const std::string text = to_yaml({{"files", {entry}}});
  // Keys come out sorted, not in the order given above. The md5sum stays in quotes so that 123
  // returns as text, while file_size is left bare as a number.
  EXPECT_EQ(text,
            "files:\n"
            "- extra:\n"
            "    a:\n"
            "    - 1\n"
            "    - 2\n"
            "    b: 1\n"
            "  file_name: \"caf\\xE9 \\\"x\\\"\\n\"\n"
            "  file_size: 12\n"
            "  id: \"0a1b2c3d-0000-4000-8000-00000000abcd\"\n"
            "  md5sum: \"123\"\n"
            "  path: \".\"\n"
            "  project_id: null\n"
            "  upload_id: \"u-1\"\n"
            "  \"yes\": true\n");
  // Read as unsigned char because a signed one would make non-ASCII bytes negative, and they would
  // pass this check.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  // What we write reads back as the same data.
  EXPECT_EQ(parse_yaml(text), nlohmann::json({{"files", {entry}}}));
}

TEST(ResumeYaml, RoundTripOfAwkwardTexts) {
  const std::vector<std::string> texts = {"", "null", "true", "12", "1.5", "- a", "a: b", "#c",
                                          "\t\x01\x7f", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xff\xfe"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    nlohmann::json doc = {{"files", {{{"k", t}}}}};
    const std::string text = to_yaml(doc);
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    // The one row that does not return unchanged: byte 0xFF is written as \xFF, which reads back
    // as U+00FF, stored in UTF-8 as C3 BF.
    if (t == "\xff\xfe") {
      // Bytes that are not UTF-8 come back as the code points of the same values.
      EXPECT_EQ(parse_yaml(text)["files"][0]["k"], "\xc3\xbf\xc3\xbe");
    } else {
      EXPECT_EQ(parse_yaml(text), doc);
    }
  }
}

}  // namespace
}  // namespace nuv::upload
