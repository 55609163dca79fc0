// The collector every answer read whole goes through: whatever the pieces and the bound, it
// keeps exactly the first bytes up to the bound, and says so once more arrived.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "net/http.h"

using namespace nuv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes are the bound; the rest is cut into pieces, each led by its length.
  const std::size_t limit = data[0] | (std::size_t{data[1]} << 8);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  net::BoundedBody body(limit);
  std::string whole;
  bool refused = false;
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(rest[0]), rest.size() - 1);
    const std::string_view piece = rest.substr(1, n);
    rest.remove_prefix(n + 1);
    whole += piece;
    const bool taken = body.append(piece);
    // Once refused, every later piece is refused too, even an empty one.
    FUZZ_CHECK(!refused || !taken);
    refused = refused || !taken;
  }
  FUZZ_CHECK(body.overflowed() == (whole.size() > limit));
  FUZZ_CHECK(refused == body.overflowed());
  FUZZ_CHECK(body.text() == whole.substr(0, limit));
  return 0;
}
