// The service's latest-versions answer.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "check.h"
#include "query/versions.h"

using namespace nuv;

// Serves the input as the body of a 200 answer to whatever request get_latest_versions makes, so
// arbitrary bytes are parsed without a network. A standard exception ends the run quietly; a map
// that does come back must agree with its own find.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  query::Transport transport = [&](const net::Request&) {
    net::Response response;
    response.status = 200;
    response.body = body;
    return response;
  };
  try {
    const query::VersionMap versions =
        query::get_latest_versions("https://fuzz.invalid", {"a", "b", "c"}, true, transport);
    for (const auto& [id, latest] : versions.entries()) {
      // The null test comes first, so an id that find misses fails the property instead of being
      // dereferenced.
      FUZZ_CHECK(versions.find(id) != nullptr && *versions.find(id) == latest);
      // Only ids that were asked about are mapped.
      FUZZ_CHECK(id == "a" || id == "b" || id == "c");
    }
  } catch (const std::exception&) {
  }
  return 0;
}
