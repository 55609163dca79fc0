// File names taken from the Content-Disposition header of a download answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/content_disposition.h"
#include "common/path.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto name = nuv::content_disposition_filename(header);
  if (!name) return 0;
  FUZZ_CHECK(!name->empty());
  FUZZ_CHECK(name->size() <= header.size());
  // What callers place in the download folder: one path component, never "." or "..".
  const std::string last = nuv::last_path_component(*name);
  FUZZ_CHECK(last.find('/') == std::string::npos);
  FUZZ_CHECK(last != "." && last != "..");
  return 0;
}
