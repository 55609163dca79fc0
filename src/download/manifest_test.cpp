#include "download/manifest.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using nuv::download::ManifestReader;
using nuv::download::ManifestRecord;

std::vector<ManifestRecord> read_all(const std::string& text) {
  std::istringstream in(text);
  return nuv::download::parse(in);
}

TEST(Manifest, RowsKeyedByHeaderWithAnyLineEnding) {
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(eol));
    auto rows = read_all("id\tfile_name\tmd5" + eol + "a\tx.bam\t1" + eol + eol + "b\ty" + eol +
                         "c\tz\t3\textra");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (ManifestRecord{{"id", "a"}, {"file_name", "x.bam"}, {"md5", "1"}}));
    // A short row lacks the trailing names; fields beyond the header are dropped.
    EXPECT_EQ(rows[1], (ManifestRecord{{"id", "b"}, {"file_name", "y"}}));
    EXPECT_EQ(rows[2], (ManifestRecord{{"id", "c"}, {"file_name", "z"}, {"md5", "3"}}));
  }
}

TEST(Manifest, HashQuoting) {
  struct Case {
    std::string field;
    std::string value;
  };
  const Case cases[] = {
      {"#a\tb#", "a\tb"},             // tab inside quotes
      {"#a\nb#", "a\nb"},             // line break inside quotes
      {"#a\r\nb#", "a\nb"},           // CRLF inside quotes reads as one line break
      {"#a##b#", "a#b"},              // doubled quote stands for one
      {"a#b", "a#b"},                 // not at the start: ordinary character
      {"##", ""},                     // empty quoted field
      {"#ab#cd", "abcd"},             // text after the closing quote stays in the field
      {" #a#", " #a#"},               // values are not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto rows = read_all("name\tid\n" + c.field + "\tX\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("name"), c.value);
    EXPECT_EQ(rows[0].at("id"), "X");
  }
}

TEST(Manifest, EmptyFieldsAreKeptAndReadingIsLazy) {
  std::istringstream in("id\tsize\na\t1\n\t2\nc\t3\n");
  ManifestReader reader(in);
  EXPECT_EQ(reader.next()->at("id"), "a");
  auto second = reader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("id"), "");
  // Nothing beyond the row just returned has been consumed.
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "c\t3");
}

TEST(Manifest, HeaderOnlyAndEmptyInput) {
  EXPECT_TRUE(read_all("id\tname\n").empty());
  EXPECT_TRUE(read_all("").empty());
  EXPECT_TRUE(read_all("id").empty());
}

TEST(Manifest, LineOfEachRecord) {
  // Empty lines and line breaks inside quoted fields count, in every line-end convention.
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(eol));
    std::istringstream in(eol + "id\tnote" + eol + "a\t#one" + eol + "two#" + eol + eol + "b\tx" +
                          eol + "\t#three" + eol + eol + "lines#" + eol + "c");
    ManifestReader reader(in);
    std::vector<std::pair<std::string, long>> seen;
    while (auto record = reader.next()) seen.emplace_back(record->at("id"), reader.line());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, long>>{{"a", 3}, {"b", 6}, {"", 7}, {"c", 10}}));
  }
}

TEST(Manifest, UnterminatedQuoteRunsToEnd) {
  auto rows = read_all("id\n#abc\ndef");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id"), "abc\ndef");
}

}  // namespace
