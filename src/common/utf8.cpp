/*
 * Decodes one sequence at a time in three stages: the lead byte fixes the length, continuation
 * bytes add six bits each, and the finished value is range-checked. Validation steps through the
 * text by the decoded lengths.
 */
#include "common/utf8.h"

namespace nuv {

std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length;
  char32_t cp;
  // C0, C1 and F5..FF never start a sequence: C0/C1 would only give overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // pos is below size() here, so the subtraction cannot wrap.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[pos + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    // For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms show once the value is complete: E0 80 AF yields 0x2F, which fits in one byte.
  if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  return CodePoint{cp, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8(text, i);
    if (!cp) return false;
    i += cp->length;
  }
  return true;
}

}  // namespace nuv
