// The service's file-metadata answer, as the download reads it: records per id, sizes, and
// the grouping of small files into archives.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "query/index.h"

using namespace nuv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // The active endpoint answers with the input, the legacy one with nothing.
  query::Transport transport = [&](const net::Request& request) {
    net::Response response;
    response.status = 200;
    response.body = request.url.find("/legacy/") == std::string::npos ? body : "{}";
    return response;
  };
  query::NUVIndexClient index("https://fuzz.invalid", true, transport);
  // Seeds name these ids, so that mutations reach the grouping.
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "a"};
  query::Separation separation;
  try {
    separation = index.separate_small_files(ids, 1024 * 1024);
  } catch (const std::exception&) {
    return 0;
  }
  // Every requested id lands in at most one place, and groups are never empty.
  std::multiset<std::string> placed(separation.first.begin(), separation.first.end());
  for (const auto& group : separation.second) {
    FUZZ_CHECK(!group.empty());
    placed.insert(group.begin(), group.end());
  }
  for (const auto& id : placed) FUZZ_CHECK(placed.count(id) == 1);
  for (const auto& id : ids) {
    index.get_related_files(id);
    index.get_annotations(id);
    index.get_md5sum(id);
    index.get_access(id);
    try {
      index.get_filesize(id);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
