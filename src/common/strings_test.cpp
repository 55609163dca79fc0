/*
 * Pins down the edge cases of trimming, whole-number parsing, ASCII case folding and joining. The
 * number tests run both public forms, the one that returns an optional and the one that throws,
 * which share a single reader. They cover the limits set by the caller as well as those of the
 * integer type.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nuv {
namespace {

TEST(Trim, BlanksOrTheCharactersAsked) {
  EXPECT_EQ(trim(" \t\r\n\v\fa b\n "), "a b");
  EXPECT_EQ(trim(" \n\t "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("x"), "x");
  // The second argument is a set of characters, not a sequence, so quotes and blanks go in
  // whatever order they appear.
  EXPECT_EQ(trim(" \"ab\"\n", "\" \n"), "ab");
  EXPECT_EQ(trim("\n a \n", " "), "\n a \n");  // only the characters asked
}

TEST(WholeNumber, DigitsAloneAndASignOnlyWhereNegativesAreAllowed) {
  // Each text is read twice: with the type's own minimum, which allows a sign, and with a minimum
  // of 0, which forbids one. That is why "-0" is refused in the second column although its value
  // would be in range.
  struct Case {
    const char* text;
    std::optional<long long> signed_value;    // parse_whole_number<long long>(text)
    std::optional<long long> natural_value;   // parse_whole_number<long long>(text, 0)
  } cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"007", 7, 7},
      {"-5", -5, std::nullopt},
      {"+5", 5, std::nullopt},
      {"-0", 0, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"5x", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807LL},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::numeric_limits<long long>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_whole_number<long long>(c.text), c.signed_value) << "'" << c.text << "'";
    EXPECT_EQ(parse_whole_number<long long>(c.text, 0), c.natural_value) << "'" << c.text << "'";
  }
}

TEST(WholeNumber, RangeOfTheCallerAndOfTheType) {
  EXPECT_EQ(parse_whole_number<int>("1", 1, 3), 1);
  EXPECT_EQ(parse_whole_number<int>("3", 1, 3), 3);
  EXPECT_EQ(parse_whole_number<int>("0", 1, 3), std::nullopt);
  EXPECT_EQ(parse_whole_number<int>("4", 1, 3), std::nullopt);
  // One above the largest 32-bit int: the digits are valid, but the value does not fit the type.
  EXPECT_EQ(parse_whole_number<int>("2147483648"), std::nullopt);
  EXPECT_EQ(parse_whole_number<unsigned long long>("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_whole_number<unsigned long long>("18446744073709551616"), std::nullopt);
  // For unsigned types the sign handling is not compiled in, so "-" counts as a character that is
  // not a digit.
  EXPECT_EQ(parse_whole_number<unsigned>("-1"), std::nullopt);
}

TEST(WholeNumber, TheThrowingFormTellsTheFaultsApart) {
  // The digits are checked before the value is converted, so text of digits alone, after an
  // allowed sign, can only be out of range, however long it is.
  const std::pair<const char*, NumberError::Kind> cases[] = {
      {"abc", NumberError::Kind::not_a_number},
      {"", NumberError::Kind::not_a_number},
      {"99999999999999999999", NumberError::Kind::out_of_range},
      {"-99999999999999999999", NumberError::Kind::out_of_range},
  };
  for (const auto& [text, kind] : cases) {
    try {
      to_whole_number<long long>(text);
      // Reached only if nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const NumberError& e) {
      EXPECT_EQ(e.kind(), kind) << text;
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  // from_chars does not take "+", so the reader strips it first.
  EXPECT_EQ(to_whole_number<std::int64_t>("+12"), 12);
  try {
    // 7 fits an int, so only the caller's maximum of 5 can refuse it.
    to_whole_number<int>("7", 1, 5);
    ADD_FAILURE() << "accepted 7 in 1..5";
  } catch (const NumberError& e) {
    EXPECT_EQ(e.kind(), NumberError::Kind::out_of_range);
  }
}

TEST(IgnoringCase, AsciiLettersOnly) {
  EXPECT_TRUE(equals_ignoring_case("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equals_ignoring_case("filename", "filename*"));
  EXPECT_FALSE(equals_ignoring_case("a", "b"));
  // The second bytes differ by 0x20, like ASCII case pairs, but lie outside A to Z and are not
  // folded.
  EXPECT_FALSE(equals_ignoring_case("\xc3\x89", "\xc3\xa9"));  // É and é are not ASCII letters
  EXPECT_TRUE(starts_with_ignoring_case("HTTPS://h", "https://"));
  EXPECT_FALSE(starts_with_ignoring_case("http", "https://"));
  EXPECT_EQ(to_lower("Y\xc3\x89s-1"), "y\xc3\x89s-1");
}

TEST(Join, SeparatorBetweenPartsOnly) {
  const std::vector<std::string> none, one{"a"}, three{"a", "", "c"};
  EXPECT_EQ(join(none, ", "), "");
  EXPECT_EQ(join(one, ", "), "a");
  // An empty part still counts as a part and keeps the separators on both sides.
  EXPECT_EQ(join(three, ", "), "a, , c");
  // The projection is applied to each part, never to the separator.
  EXPECT_EQ(join(three, "/", [](const std::string& s) { return "<" + s + ">"; }), "<a>/<>/<c>");
}

}  // namespace
}  // namespace nuv
