/*
 * Asks the submission service's GraphQL endpoint about a file id and turns the answer into JSON
 * values or typed exceptions. A first look-up of a record takes two round trips: one learns the
 * node's type, the next uses that type as the root field, under which the answer's data is then
 * keyed. Status, JSON syntax and GraphQL errors are checked in that order before data is read. The
 * record found is kept in `records_`, from which later calls for the same id are answered.
 */
#include "upload/lookup.h"

#include <algorithm>

#include "common/errors.h"
#include "common/service_text.h"
#include "common/strings.h"
#include "log/log.h"
#include "net/busy.h"
#include "upload/exceptions.h"
#include "upload/json_text.h"

namespace nuv::upload {

const std::vector<std::string> DEFAULT_METADATA = {"project_id", "file_name"};

namespace {

// Returns a reference into `object`, so the parsed answer must outlive the result. A value that is
// not an object counts as lacking the key.
const nlohmann::json& member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) throw MissingKeyError(key);
  return object.at(key);
}

std::string joined_errors(const nlohmann::json& errors) {
  // An array such as [{"message": "a"}, "b"] becomes "a, b"; an answer with a lone value here
  // gives that value's text.
  if (!errors.is_array()) return json_text(errors);
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += ", ";
    if (e.is_object() && e.contains("message") && e["message"].is_string())
      out += e["message"].get<std::string>();
    else
      out += json_text(e);
  }
  return out;
}

// The id inside a GraphQL string literal.
std::string graphql_string(const std::string& s) {
  // This is the inner of two escaping layers: a"b becomes a\"b here, and dumping the whole query
  // as JSON escapes it once more.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Parser errors become TransferError, so callers meet one error family for bad answers.
nlohmann::json parse_answer(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw TransferError(FailureKind::transport, e.what());
  }
}

}  // namespace

// Keeps a reference to `api`, which must therefore outlive this object.
MetadataLookup::MetadataLookup(const SubmissionApi& api)
    : api_(api), graphql_url_(api.url("v0/submission/graphql")) {}

net::Response MetadataLookup::query(const std::string& node_id, const std::string& node_type,
                                    const std::vector<std::string>& fields) const {
  const std::string field_text = join(fields, " ");
  const std::string query =
      "query Files { " + node_type + " (id: \"" + graphql_string(node_id) + "\") { " + field_text + " } }";
  const std::string body = nlohmann::json{{"query", query}}.dump();
  net::Request r = api_.request("POST", graphql_url_);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  return net::send_while_busy([&r] { return net::perform(r); }, busy_note(graphql_url_));
}

std::string MetadataLookup::node_type(const std::string& id) const {
  const net::Response response = query(id, "node", {"type"});
  if (response.status != 200) throw TransferError(kind_of_status(response.status), escape_service_text(response.body));
  const nlohmann::json answer = parse_answer(response.body);
  if (answer.is_object() && answer.contains("errors"))
    throw TransferError(FailureKind::rejected,
                        "Fail to query file type: " + escape_service_text(joined_errors(answer["errors"])));
  const nlohmann::json& nodes = member(member(answer, "data"), "node");
  // The node may come as a list or as a single object; null and an empty list both mean an unknown
  // id.
  if (nodes.is_null() || (nodes.is_array() && nodes.empty()))
    throw TransferError(FailureKind::not_found, "File with id " + id + " not found");
  const nlohmann::json& first = nodes.is_array() ? nodes.front() : nodes;
  return json_text(member(first, "type"));
}

nlohmann::json MetadataLookup::metadata(const std::string& id, const std::string& field) {
  // A cached record holds the default fields plus the one named in the first call. Asking later
  // for another field gives null and sends no query.
  if (auto it = records_.find(id); it != records_.end()) {
    const nlohmann::json& record = it->second;
    return record.is_object() && record.contains(field) ? record.at(field) : nlohmann::json(nullptr);
  }
  const std::string type = node_type(id);
  std::vector<std::string> fields = DEFAULT_METADATA;
  if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
  const net::Response response = query(id, type, fields);
  if (response.status != 200)
    throw TransferError(kind_of_status(response.status),
                        "Fail to get project_id, filename: " + escape_service_text(response.body));
  const nlohmann::json answer = parse_answer(response.body);
  if (answer.is_object() && answer.contains("errors"))
    throw TransferError(FailureKind::rejected, "Fail to query project_id and file_name: " +
                                                  escape_service_text(joined_errors(answer["errors"])));
  const nlohmann::json& records = member(member(answer, "data"), type);
  if (records.is_array() && !records.empty()) {
    // Stored before the field is looked up, so a first call can throw MissingKeyError where a
    // repeat returns null.
    records_[id] = records.front();
    return member(records.front(), field);
  }
  throw TransferError(FailureKind::not_found, "File with id " + id + " not found");
}

}  // namespace nuv::upload
