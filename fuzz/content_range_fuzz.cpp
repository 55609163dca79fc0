// The Content-Range header of a segment answer, and the check that an answer carries the bytes
// asked for, from the first one on.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include "check.h"
#include "engine/download_stream.h"

using namespace nuv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const auto range = engine::parse_content_range(value);

  net::Response answer;
  answer.status = 206;
  answer.headers.emplace_back("Content-Range", value);
  if (!range) {
    // An answer whose range cannot be read is never taken for the bytes asked.
    bool refused = false;
    try {
      engine::check_range_answer(answer, 0, 99, 100);
    } catch (const std::exception&) {
      refused = true;
    }
    FUZZ_CHECK(refused);
    return 0;
  }
  FUZZ_CHECK(range->first >= 0 && range->first <= range->last);
  FUZZ_CHECK(!range->total || *range->total > range->last);
  // Written in its plain form, the range reads back the same.
  const std::string plain = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                            "/" + (range->total ? std::to_string(*range->total) : "*");
  FUZZ_CHECK(engine::parse_content_range(plain) == range);
  // It answers a request for exactly those bytes, or a short answer to one for more; never
  // one that asks for fewer.
  FUZZ_CHECK(engine::check_range_answer(answer, range->first, range->last, range->total) == range->last);
  if (range->last < std::numeric_limits<std::int64_t>::max() &&
      (!range->total || range->last + 1 < *range->total))
    FUZZ_CHECK(engine::check_range_answer(answer, range->first, range->last + 1, range->total) ==
               range->last);
  if (range->last > range->first) {
    bool refused = false;
    try {
      engine::check_range_answer(answer, range->first, range->last - 1, range->total);
    } catch (const std::exception&) {
      refused = true;
    }
    FUZZ_CHECK(refused);
  }
  return 0;
}
