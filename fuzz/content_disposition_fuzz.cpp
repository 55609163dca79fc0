// File names taken from the Content-Disposition header of a download answer: the parameter
// as sent, and the name the download engine gives the file on disk.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/content_disposition.h"
#include "common/path.h"
#include "engine/download_stream.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  // On disk: one harmless path component, whatever was sent.
  const std::string file = nuv::engine::file_name_from_disposition(std::string(header));
  FUZZ_CHECK(!file.empty() && file != "." && file != "..");
  FUZZ_CHECK(file.find('/') == std::string::npos);
  for (const char c : file) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);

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
