// The download manifest: tab-separated text with a header row, read record by record as the
// download command reads it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "check.h"
#include "download/manifest.h"

using namespace nuv::download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  ManifestReader reader(in);
  std::size_t records = 0;
  while (auto record = reader.next()) {
    // A record holds only names of the header, and a row never yields more records than bytes.
    const auto& header = reader.header();
    for (const auto& field : *record)
      FUZZ_CHECK(std::find(header.begin(), header.end(), field.first) != header.end());
    FUZZ_CHECK(++records <= size);
  }
  return 0;
}
