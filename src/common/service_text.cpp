#include "common/service_text.h"

#include "common/utf8.h"

namespace nuv {
namespace {

// Characters that reach the terminal as they are. C1 controls and the Unicode line and
// paragraph separators are escaped like ASCII controls: terminals and logs act on them.
bool shown_as_is(char32_t cp) {
  if (cp == '\n' || cp == '\t') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  return cp != 0x2028 && cp != 0x2029;
}

void append_escaped(std::string& out, unsigned char byte) {
  static const char* HEX = "0123456789abcdef";
  out += "\\x";
  out += HEX[byte >> 4];
  out += HEX[byte & 0xF];
}

}  // namespace

std::string escape_service_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8(text, i);
    if (cp && shown_as_is(cp->value)) {
      out.append(text.substr(i, cp->length));
      i += cp->length;
    } else {
      append_escaped(out, static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
  return out;
}

}  // namespace nuv
