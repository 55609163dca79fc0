#include "upload/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <climits>
#include <stdexcept>

#include "common/errors.h"
#include "common/service_text.h"
#include "common/strings.h"
#include "upload/exceptions.h"

namespace nuv::upload {

namespace {

// libxml2 holds UTF-8 text as unsigned char, so these two casts change only the pointer type;
// nothing is converted or copied.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

struct XPathContextDeleter {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjectDeleter {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// xmlNodeGetContent allocates its result, so the text is copied before xmlFree releases it. Text
// of nested elements is joined in, and a null result becomes an empty string.
std::string text_of(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? C(content) : "";
  xmlFree(content);
  return text;
}

// Direct children of the root named `name` in the default namespace, by an XPath query with
// the namespace bound to a prefix of our own.
std::vector<xmlNode*> children_named(xmlDoc* doc, const std::string& ns, const std::string& name) {
  std::unique_ptr<xmlXPathContext, XPathContextDeleter> ctx(xmlXPathNewContext(doc));
  if (!ctx) throw std::bad_alloc();
  // In XPath 1.0 a name without a prefix means no namespace at all, so the default namespace can
  // only be matched through a prefix bound here.
  xmlXPathRegisterNs(ctx.get(), X("d"), X(ns.c_str()));
  // The relative expression starts at this node: "d:Part" matches children of the root but not a
  // Part nested deeper.
  ctx->node = xmlDocGetRootElement(doc);
  const std::string expr = "d:" + name;
  std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result(
      xmlXPathEvalExpression(X(expr.c_str()), ctx.get()));
  if (!result) throw std::logic_error("Invalid element name " + name);
  // The nodes belong to the document, not to the XPath result, so these pointers outlive the
  // result but not the document.
  std::vector<xmlNode*> nodes;
  if (result->nodesetval)
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) nodes.push_back(result->nodesetval->nodeTab[i]);
  return nodes;
}

}  // namespace

struct XMLResponse::Doc {
  std::unique_ptr<xmlDoc, DocDeleter> doc;
};

XMLResponse::XMLResponse(const std::string& body) : doc_(std::make_unique<Doc>()) {
  // xmlReadMemory takes its length as an int, so a larger size must be refused before the cast.
  if (body.size() > static_cast<size_t>(INT_MAX)) throw TransferError(FailureKind::transport, "XML answer too large");
  // No network access and no entity substitution: answers are data only.
  doc_->doc.reset(xmlReadMemory(body.data(), static_cast<int>(body.size()), "answer.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc_->doc) {
    const xmlError* err = xmlGetLastError();
    std::string why = err && err->message ? err->message : "not well-formed";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw TransferError(FailureKind::transport, "Malformed XML answer: " + why);
  }
  xmlNode* root = xmlDocGetRootElement(doc_->doc.get());
  if (!root) throw TransferError(FailureKind::transport, "Malformed XML answer: no root element");
  // A null prefix asks for the default namespace, so a root written as p:r passes as long as it
  // also declares a plain xmlns.
  xmlNs* ns = xmlSearchNs(doc_->doc.get(), root, nullptr);
  if (!ns || !ns->href || !*ns->href) throw TransferError(FailureKind::transport, "XML answer has no default namespace");
  namespace_ = C(ns->href);
}

// The destructor and moves are defined here because unique_ptr needs the complete Doc type, which
// the header only declares.
XMLResponse::~XMLResponse() = default;
XMLResponse::XMLResponse(XMLResponse&&) noexcept = default;
XMLResponse& XMLResponse::operator=(XMLResponse&&) noexcept = default;

std::optional<std::string> XMLResponse::get_key(const std::string& name) const {
  auto nodes = children_named(doc_->doc.get(), namespace_, name);
  if (nodes.empty()) return std::nullopt;
  return text_of(nodes.front());
}

std::vector<PartRecord> XMLResponse::parse(const std::string& name) const {
  std::vector<PartRecord> records;
  for (xmlNode* node : children_named(doc_->doc.get(), namespace_, name)) {
    PartRecord record;
    for (xmlNode* child = node->children; child; child = child->next)
      if (child->type == XML_ELEMENT_NODE) record[C(child->name)] = text_of(child);
    records.push_back(std::move(record));
  }
  return records;
}

// xml_ is declared before parts_, so it is already initialised when parse runs on it.
Multiparts::Multiparts(XMLResponse xml) : xml_(std::move(xml)), parts_(xml_.parse("Part")) {}

namespace {

const std::string& field(const PartRecord& part, const std::string& key) {
  auto it = part.find(key);
  if (it == part.end()) throw MissingKeyError(key);
  return it->second;
}

long long part_number_of(const PartRecord& part) {
  const std::string& text = field(part, "PartNumber");
  // Surrounding white space is allowed, as in a decimal number written by hand.
  const auto n = parse_whole_number<long long>(trim(text));
  if (!n) throw TransferError(FailureKind::transport, "Invalid part number in list: " + escape_service_text(text));
  return *n;
}

}  // namespace

// Numbers are converted one by one until a match, so a malformed entry throws only if it comes
// before the part sought.
bool Multiparts::uploaded(long long part_number) const {
  for (const auto& part : parts_)
    if (part_number_of(part) == part_number) return true;
  return false;
}

std::string Multiparts::to_xml() const { return completion_document(parts_); }

std::string completion_document(const std::vector<PartRecord>& parts) {
  std::unique_ptr<xmlDoc, DocDeleter> doc(xmlNewDoc(X("1.0")));
  xmlNode* root = xmlNewNode(nullptr, X("CompleteMultipartUpload"));
  // From here the document owns the root and what is added below it, so a MissingKeyError thrown
  // by field still frees the whole tree.
  xmlDocSetRootElement(doc.get(), root);
  for (const auto& part : parts) {
    xmlNode* p = xmlNewChild(root, nullptr, X("Part"), nullptr);
    // xmlNewTextChild escapes the texts.
    xmlNewTextChild(p, nullptr, X("PartNumber"), X(field(part, "PartNumber").c_str()));
    xmlNewTextChild(p, nullptr, X("ETag"), X(field(part, "ETag").c_str()));
  }
  xmlBuffer* buffer = xmlBufferCreate();
  if (!buffer) throw std::bad_alloc();
  xmlSaveCtxt* save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL);
  if (!save) {
    xmlBufferFree(buffer);
    throw std::bad_alloc();
  }
  xmlSaveTree(save, root);
  // Closing flushes the pending output into the buffer, so it must come before the content is
  // read.
  xmlSaveClose(save);
  std::string out(C(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}

std::optional<std::string> root_element_name(const std::string& body) {
  if (body.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<xmlDoc, DocDeleter> doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), "answer.xml",
                                                        nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return std::nullopt;
  return std::string(C(root->name));
}

std::optional<std::string> error_code(const std::string& body) {
  if (body.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<xmlDoc, DocDeleter> doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), "answer.xml",
                                                        nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || std::string_view(C(root->name)) != "Error") return std::nullopt;
  for (xmlNode* child = root->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || std::string_view(C(child->name)) != "Code") continue;
    return text_of(child);
  }
  return std::nullopt;
}

}  // namespace nuv::upload
