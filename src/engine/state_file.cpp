/*
 * Turns a set of completed chunks into text that carries its own checksum, and back. encode_state
 * builds the header and chunk lines first, because the closing line's MD5 covers exactly those
 * bytes. decode_state checks header, closing line and checksum before it reads a single range, and
 * throws StateDecodeError at the first mismatch, so a caller never gets half a set.
 */
#include "engine/state_file.h"

#include <charconv>
#include <string_view>

#include "common/md5.h"
#include "engine/state_fields.h"

namespace nuv::engine {
namespace {

// Both headers must stay the same length, 14 bytes with the line break: decode_state cuts
// MAGIC.size() bytes off the body whichever version it found.
constexpr std::string_view MAGIC = "florn-state 2\n";
constexpr std::string_view MAGIC_MD5 = "florn-state 1\n";

}  // namespace

std::string encode_state(const RangeSet& completed) {
  std::string body(MAGIC);
  for (const auto& m : completed) {
    body += std::to_string(m.begin) + " " + std::to_string(m.end) + " " + digest_field(m, DigestKind::XXH3) + "\n";
  }
  return body + "end " + std::to_string(completed.size()) + " " + md5_hex(body) + "\n";
}

RangeSet decode_state(const std::string& data) {
  std::string_view all(data);
  DigestKind kind = DigestKind::XXH3;
  if (all.substr(0, MAGIC_MD5.size()) == MAGIC_MD5) kind = DigestKind::MD5;
  else if (all.substr(0, MAGIC.size()) != MAGIC) throw StateDecodeError("not a state file of this program");
  if (all.empty() || all.back() != '\n') throw StateDecodeError("the state file is truncated");
  // The search starts before the final line break, so it finds the one that ends the body; a bare
  // header has none and counts as truncated.
  size_t last_start = all.rfind('\n', all.size() - 2);
  if (last_start == std::string_view::npos || last_start + 1 < MAGIC.size())
    throw StateDecodeError("the state file is truncated");
  std::string_view body = all.substr(0, last_start + 1);
  std::string_view trailer = all.substr(last_start + 1, all.size() - last_start - 2);
  if (trailer.substr(0, 4) != "end ") throw StateDecodeError("the state file is truncated");
  trailer.remove_prefix(4);
  size_t sp = trailer.find(' ');
  std::int64_t count = 0;
  if (sp == std::string_view::npos || !parse_offset(trailer.substr(0, sp), count) ||
      trailer.substr(sp + 1) != md5_hex(body))
    throw StateDecodeError("the state file's checksum does not match");

  RangeSet out;
  std::string_view lines = body.substr(MAGIC.size());
  std::int64_t previous_end = 0;
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines.remove_prefix(nl + 1);
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    ByteRange r;
    if (b == std::string_view::npos || !parse_offset(line.substr(0, a), r.begin) ||
        !parse_offset(line.substr(a + 1, b - a - 1), r.end) || r.end <= r.begin)
      throw StateDecodeError("malformed range line");
    // Touching ranges pass, since 10 20 may follow 0 10; lines out of order fail here too.
    if (r.begin < previous_end) throw StateDecodeError("overlapping ranges");
    previous_end = r.end;
    std::string_view digest = line.substr(b + 1);
    if (digest != "-") {
      if (!is_digest_hex(digest)) throw StateDecodeError("malformed checksum");
      r.digest = std::string(digest);
      r.digest_kind = kind;
    }
    out.add(r);
  }
  // The MD5 does not cover the count on the closing line, so that is compared separately.
  if (static_cast<std::int64_t>(out.size()) != count) throw StateDecodeError("wrong number of ranges");
  return out;
}

}  // namespace nuv::engine
