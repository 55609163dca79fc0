#include "query/versions.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/service_text.h"

namespace nuv::query {

void VersionMap::set(const std::string& id, const std::string& latest) {
  auto [it, added] = index_.emplace(id, entries_.size());
  if (added) entries_.emplace_back(id, latest);
  else entries_[it->second].second = latest;
}

const std::string* VersionMap::find(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::vector<std::vector<std::string>> chunk_list(const std::vector<std::string>& elements,
                                                 size_t chunk_size) {
  std::vector<std::vector<std::string>> slices;
  if (chunk_size == 0) chunk_size = 1;
  for (size_t i = 0; i < elements.size(); i += chunk_size) {
    size_t end = std::min(elements.size(), i + chunk_size);
    slices.emplace_back(elements.begin() + static_cast<std::ptrdiff_t>(i),
                        elements.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return slices;
}

namespace {

std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "'" + ids[i] + "'";
  }
  return out + "]";
}

}  // namespace

VersionMap get_latest_versions(const std::string& url, const std::vector<std::string>& uuids,
                               bool verify, const Transport& transport) {
  VersionMap versions;
  const std::string versions_url = url + "/files/versions";
  for (const auto& slice : chunk_list(uuids)) {
    nlohmann::json body = {{"ids", slice}};
    const std::string text = body.dump();
    net::Response response;
    try {
      response = transport(json_post(versions_url, text, verify));
    } catch (const net::ConnectError& e) {
      throw no_answer(versions_url, e.what());
    } catch (const net::ConnectionError& e) {
      throw no_answer(versions_url, e.what());
    }
    if (response.status >= 400 && response.status <= 599) {
      throw VersionsHTTPError("The following request " + versions_url + " for ids " +
                                  quoted_list(slice) + " returned with status code: " +
                                  std::to_string(response.status) +
                                  " and response content: " + escape_service_text(response.body),
                              response.status);
    }
    nlohmann::json answer = nlohmann::json::parse(response.body);
    if (!answer.is_array()) throw std::runtime_error("The versions answer is not a JSON list.");
    for (const auto& element : answer) {
      if (!element.is_object()) throw std::runtime_error("The versions answer holds a non-object.");
      const std::string id = element.at("id").get<std::string>();
      std::string latest = id;
      auto it = element.find("latest_id");
      if (it != element.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        latest = it->get<std::string>();
      versions.set(id, latest);
    }
  }
  return versions;
}

}  // namespace nuv::query
