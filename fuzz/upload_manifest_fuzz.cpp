// Upload manifests and resume files: YAML read as plain data, checked against both schemas,
// and the resume file we would write from it read back unchanged.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "check.h"
#include "common/utf8.h"
#include "upload/manifest.h"
#include "upload/schema.h"

using namespace nuv::upload;

namespace {

// Equal as documents: NaN equals NaN, and numbers compare by value whatever their type.
bool same(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Bytes that are not UTF-8 cannot be written as YAML text: the writer keeps each such byte
// as the code point of its value, so only UTF-8 documents read back byte for byte.
bool all_utf8(const nlohmann::json& v) {
  if (v.is_string()) return nuv::is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!nuv::is_valid_utf8(it.key()) || !all_utf8(it.value())) return false;
  if (v.is_array())
    for (const auto& item : v)
      if (!all_utf8(item)) return false;
  return true;
}

std::string shown(const nlohmann::json& v) {
  return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json document;
  try {
    std::istringstream in(text);
    document = load(in, UPLOAD_RESUME_SCHEMA);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    validate(document, UPLOAD_MANIFEST_SCHEMA);
  } catch (const std::exception&) {
  }
  // What we write must read back as the same document.
  if (!all_utf8(document)) return 0;
  const std::string written = to_yaml(document);
  nlohmann::json reread;
  try {
    reread = parse_yaml(written);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "written YAML does not read back (%s):\n%s\n", e.what(), written.c_str());
    FUZZ_CHECK(false);
  }
  if (!same(document, reread))
    std::fprintf(stderr, "read:    %s\nwritten: %s\nreread:  %s\n", shown(document).c_str(),
                 written.c_str(), shown(reread).c_str());
  FUZZ_CHECK(same(document, reread));
  return 0;
}
