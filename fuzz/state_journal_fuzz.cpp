// The journal of chunk records written while a download runs, as found on resume, and the
// completed set it updates. Every record carries a CRC that mutations rarely get right: when
// bit 0 of the first byte is set the target appends it to each line itself, and when bit 1 is
// set it writes the header line too.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "engine/state_journal.h"

using namespace nuv::engine;

namespace {

constexpr std::int64_t FILE_SIZE = 1 << 30;

std::string crc_hex(std::string_view text) {
  const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                            static_cast<uInt>(text.size()));
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text = data[0] & 2 ? encode_journal_header(FILE_SIZE) : "";
  if (data[0] & 1) {
    while (!body.empty()) {
      const std::size_t nl = body.find('\n');
      const std::string_view line = body.substr(0, nl);
      text += std::string(line) + " " + crc_hex(line);
      if (nl == std::string_view::npos) break;
      text += '\n';
      body.remove_prefix(nl + 1);
    }
  } else {
    text += body;
  }

  const auto records = decode_journal(text, FILE_SIZE);
  if (!records) return 0;
  for (const auto& r : *records) {
    FUZZ_CHECK(r.begin >= 0 && r.begin < r.end && r.end <= FILE_SIZE);
    // A record reads back as itself; a digest of an earlier release's kind is left out.
    ByteRange expected = r;
    if (expected.digest_kind != DigestKind::XXH3) expected.digest.reset();
    const auto again = decode_journal(encode_journal_header(FILE_SIZE) + encode_journal_record(r), FILE_SIZE);
    FUZZ_CHECK(again && again->size() == 1 && again->front() == expected);
  }
  // Applied over completed chunks, the records leave chunks that never overlap.
  RangeSet completed;
  completed.add(ByteRange{0, 4096});
  completed.add(ByteRange{1 << 20, 1 << 21});
  apply_journal(completed, *records);
  std::int64_t previous_end = 0;
  for (const auto& m : completed) {
    FUZZ_CHECK(m.begin >= previous_end && m.end > m.begin);
    previous_end = m.end;
  }
  return 0;
}
