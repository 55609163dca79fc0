#include "common/service_text.h"

#include <gtest/gtest.h>

#include <string>

namespace nuv {
namespace {

TEST(EscapeServiceText, KeepsPrintableUtf8AndEscapesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain <Error>\n\tx</Error>", "plain <Error>\n\tx</Error>"},
      {"boom\x01", "boom\\x01"},
      {std::string("a\x1b[31mb\r\x00", 9), "a\\x1b[31mb\\x0d\\x00"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff\xc3", "\\xff\\xc3"},                    // a stray byte and a cut sequence
      {"\xc2\x9b", "\\xc2\\x9b"},                    // a C1 control (CSI) in UTF-8
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a UTF-16 surrogate
      {"a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},    // the line separator
      {"\xe2\x82", "\\xe2\\x82"},                    // truncated at the end
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_service_text(in), want) << in;
}

}  // namespace
}  // namespace nuv
