#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace nuv {
namespace {

TEST(Utf8, Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF, the last code point
      {std::string("nul\0inside", 10), true},
      {"\xc3", false},                   // cut short
      {"\xc3(", false},                  // bad continuation
      {"\x80", false},                   // continuation without a lead
      {"\xc0\x80", false},               // overlong NUL
      {"\xe0\x80\xaf", false},           // overlong "/"
      {"\xf0\x80\x80\xaf", false},       // overlong "/"
      {"\xed\xa0\x80", false},           // surrogate
      {"\xf4\x90\x80\x80", false},       // past U+10FFFF
      {"\xff", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, DecodesCodePointsAndTheirLengths) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const std::pair<char32_t, std::size_t> want[] = {{U'a', 1}, {U'\u00e9', 2}, {U'\u20ac', 3}, {U'\U0001F600', 4}};
  std::size_t pos = 0;
  for (const auto& [value, length] : want) {
    const auto cp = decode_utf8(text, pos);
    ASSERT_TRUE(cp) << pos;
    EXPECT_EQ(cp->value, value);
    EXPECT_EQ(cp->length, length);
    pos += cp->length;
  }
  EXPECT_FALSE(decode_utf8(text, pos));  // at the end
  EXPECT_FALSE(decode_utf8(text, 2));    // inside a sequence
}

}  // namespace
}  // namespace nuv
