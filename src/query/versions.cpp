#include "query/versions.h"

#include <algorithm>
#include <future>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/service_text.h"
#include "common/strings.h"
#include "common/thread_pool.h"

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
  return "[" + join(ids, ", ", [](const std::string& id) { return "'" + id + "'"; }) + "]";
}

}  // namespace

namespace {

// An answer element is about one id: an id and its latest id, with room to spare.
constexpr size_t ANSWER_BYTES_PER_ID = 1024;

// The answer to one slice: the ids it maps, in answer order. Elements about ids the slice did
// not ask for are left out: the service answers questions, it does not add files to fetch.
std::vector<VersionMap::Entry> versions_of(const nlohmann::json& answer, const std::vector<std::string>& slice) {
  if (!answer.is_array()) throw TransferError(FailureKind::transport, "The versions answer is not a JSON list.");
  const std::unordered_set<std::string> asked(slice.begin(), slice.end());
  std::vector<VersionMap::Entry> entries;
  for (const auto& element : answer) {
    if (!element.is_object()) throw TransferError(FailureKind::transport, "The versions answer holds a non-object.");
    const std::string id = element.at("id").get<std::string>();
    if (!asked.contains(id)) continue;
    std::string latest = id;
    auto it = element.find("latest_id");
    if (it != element.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      latest = it->get<std::string>();
    entries.emplace_back(id, latest);
  }
  return entries;
}

std::vector<VersionMap::Entry> resolve_slice(const std::string& versions_url,
                                             const std::vector<std::string>& slice, bool verify,
                                             const Transport& transport) {
  nlohmann::json body = {{"ids", slice}};
  const std::string text = body.dump();
  const net::Response response =
      post_json(transport, versions_url, text, verify, net::answer_limit(slice.size(), ANSWER_BYTES_PER_ID));
  if (response.status >= 400 && response.status <= 599) {
    throw VersionsHTTPError("The following request " + versions_url + " for ids " +
                                quoted_list(slice) + " returned with status code: " +
                                std::to_string(response.status) +
                                " and response content: " + escape_service_text(response.body),
                            response.status);
  }
  try {
    return versions_of(nlohmann::json::parse(response.body), slice);
  } catch (const nlohmann::json::exception& e) {
    throw unreadable_answer("versions", versions_url, e);
  }
}

}  // namespace

VersionMap get_latest_versions(const std::string& url, const std::vector<std::string>& uuids,
                               bool verify, const Transport& transport) {
  const std::string versions_url = url + "/files/versions";
  const auto slices = chunk_list(uuids);
  // The slices do not depend on each other: they are asked at once (a few at a time), and
  // their answers merged in slice order, so the map and the first error are as if sent one
  // after the other.
  std::vector<std::future<std::vector<VersionMap::Entry>>> answers;
  std::optional<ThreadPool> pool;
  if (slices.size() > 1) pool.emplace(std::min(slices.size(), MAX_CONCURRENT_QUERIES));
  for (const auto& slice : slices) {
    if (pool)
      answers.push_back(pool->submit([&] { return resolve_slice(versions_url, slice, verify, transport); }));
    else {
      std::promise<std::vector<VersionMap::Entry>> ready;
      ready.set_value(resolve_slice(versions_url, slice, verify, transport));
      answers.push_back(ready.get_future());
    }
  }
  VersionMap versions;
  for (auto& answer : answers)
    for (const auto& [id, latest] : answer.get()) versions.set(id, latest);
  return versions;
}

}  // namespace nuv::query
