// The XML answers of the multipart-upload protocol: initiation, part lists, completion and
// error documents, and the completion document built from a part list.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <libxml/parser.h>

#include "check.h"
#include "upload/xml.h"

using namespace nuv::upload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    XMLResponse answer(body);
    FUZZ_CHECK(!answer.ns().empty());
    for (const char* key : {"UploadId", "Key", "Bucket", "ETag", "Location", "Code", "Message",
                            "IsTruncated", "NextPartNumberMarker"})
      answer.get_key(key);
    for (const char* name : {"Error", "Upload"}) answer.parse(name);

    Multiparts parts(std::move(answer));
    for (long long n : {0LL, 1LL, 2LL, 10000LL}) {
      try {
        parts.uploaded(n);
      } catch (const std::exception&) {  // a part without a readable number
      }
    }
    std::string document;
    try {
      document = parts.to_xml();
    } catch (const std::exception&) {  // a part without PartNumber or ETag
      return 0;
    }
    // The document we send back must itself be well-formed, whatever texts the parts held.
    xmlDoc* reread = xmlReadMemory(document.data(), static_cast<int>(document.size()), "complete.xml",
                                   nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    FUZZ_CHECK(reread != nullptr);
    xmlFreeDoc(reread);
  } catch (const std::exception&) {
  }
  return 0;
}
