// The download state file, as found on disk when a download resumes. Its last line is a
// checksum of the rest, which mutations rarely get right: for inputs whose first byte is odd
// the target writes that line itself, so the range lines above it are fuzzed too.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "common/md5.h"
#include "engine/state_file.h"

using namespace nuv::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    const std::size_t ranges = lines > 0 ? lines - 1 : 0;  // all but the first line
    text += "end " + std::to_string(ranges) + " " + nuv::md5_hex(text) + "\n";
  }
  RangeSet decoded;
  try {
    decoded = decode_state(text);
  } catch (const StateDecodeError&) {
    return 0;
  }
  std::int64_t previous_end = 0;
  for (const auto& range : decoded) {
    FUZZ_CHECK(range.begin >= previous_end && range.end > range.begin);
    FUZZ_CHECK(!range.digest || range.digest->size() == 32);
    previous_end = range.end;
  }
  // What we would save again reads back as the same ranges; only digests of an earlier
  // release's kind are left out.
  RangeSet expected;
  for (auto range : decoded) {
    if (range.digest_kind != DigestKind::XXH3) range.digest.reset();
    expected.add(range);
  }
  FUZZ_CHECK(decode_state(encode_state(decoded)) == expected);
  return 0;
}
