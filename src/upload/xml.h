#pragma once
// The XML answers of the multipart-upload protocol and the completion document.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuv::upload {

using PartRecord = std::map<std::string, std::string>;

// One answer. Element look-ups are in the default namespace declared at the root.
class XMLResponse {
 public:
  // Throws TransferError (transport) for a body that is not well-formed XML or whose root declares
  // no default namespace.
  explicit XMLResponse(const std::string& body);
  ~XMLResponse();
  XMLResponse(XMLResponse&&) noexcept;
  XMLResponse& operator=(XMLResponse&&) noexcept;

  const std::string& ns() const { return namespace_; }
  // Text of the first direct child of the root with that name, or nothing.
  std::optional<std::string> get_key(const std::string& name) const;
  // One record per direct child of the root with that name, in document order: the local
  // name of each of its child elements mapped to that element's text.
  std::vector<PartRecord> parse(const std::string& name) const;

 private:
  struct Doc;
  std::unique_ptr<Doc> doc_;
  std::string namespace_;
};

// The parts the server lists for an upload.
class Multiparts {
 public:
  explicit Multiparts(XMLResponse xml);
  const std::vector<PartRecord>& parts() const { return parts_; }
  // True when some listed part has this PartNumber.
  bool uploaded(long long part_number) const;
  // The completion document: CompleteMultipartUpload with PartNumber and ETag of each part.
  std::string to_xml() const;

 private:
  XMLResponse xml_;
  std::vector<PartRecord> parts_;
};

// The completion document for these parts (in their order), UTF-8, no declaration.
std::string completion_document(const std::vector<PartRecord>& parts);

// The local name of the root element of a well-formed body, or nothing. A completion answered
// with 200 may still carry an <Error> document, so its root is what tells success.
std::optional<std::string> root_element_name(const std::string& body);

// The text of the Code element of an S3 error document (root Error, in any namespace or none),
// or nothing for any other body.
std::optional<std::string> error_code(const std::string& body);

}  // namespace nuv::upload
