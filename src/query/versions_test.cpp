/*
 * Checks how file ids are cut into slices, sent to the versions endpoint and merged into one map
 * of latest ids. A recording transport, or one that makes requests wait for each other, stands in
 * for the network. Since slices may arrive in any order, the recorder files each request under its
 * slice number, worked out from the first id in the body, which lets tests check requests by
 * position.
 */
#include "query/versions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using nuv::net::Request;
using nuv::net::Response;
using nuv::query::get_latest_versions;

// Slices may be asked at once: requests are recorded under a lock, and each slice gets the
// answer of its place (ids "idN" are in slice N / 500; any other id in slice 0). The records
// are kept in slice order.
struct Recorder {
  std::mutex mutex;
  std::vector<Request> requests;
  std::vector<std::string> bodies;
  std::vector<Response> answers;

  // Ids "idN" are numbered from 0, so the first id of a slice gives its place: "id500" is 500 /
  // 500 = 1 and "id1000" is 2. Ids like "a" fall to slice 0. The body needs at least one id, or
  // at(0) throws. The cast keeps isdigit defined for negative char values.
  static size_t slice_of(const std::string& body) {
    const std::string first = nlohmann::json::parse(body).at("ids").at(0).get<std::string>();
    return first.rfind("id", 0) == 0 && first.size() > 2 && std::isdigit(static_cast<unsigned char>(first[2]))
               ? std::stoul(first.substr(2)) / nuv::query::VERSIONS_CHUNK_SIZE
               : 0;
  }

  nuv::query::Transport transport() {
    return [this](const Request& r) {
      const size_t slice = slice_of(std::string(r.body));
      std::lock_guard lock(mutex);
      // A later slice may come first: slice 2 grows the records to three, and the empty places are
      // filled as the others arrive.
      if (requests.size() <= slice) {
        requests.resize(slice + 1);
        bodies.resize(slice + 1);
      }
      requests[slice] = r;
      // Copied because the request only refers to text that lives as long as the lookup of its
      // slice.
      bodies[slice] = std::string(r.body);
      // A slice without a programmed answer throws out of the transport, so an unexpected extra
      // request fails the test.
      return answers.at(slice);
    };
  }
};

Response answer(long status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::vector<std::string> make_ids(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
  return ids;
}

TEST(ChunkList, Slices) {
  EXPECT_TRUE(nuv::query::chunk_list({}).empty());
  // 1001 ids is the smallest count that gives two full slices and a remainder: 500 + 500 + 1.
  auto slices = nuv::query::chunk_list(make_ids(1001));
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0].size(), 500u);
  EXPECT_EQ(slices[1].front(), "id500");
  EXPECT_EQ(slices[2], std::vector<std::string>{"id1000"});
}

TEST(LatestVersions, SlicesOf500InOrderWithoutToken) {
  Recorder rec;
  // Empty lists are valid answers that map nothing, so the map stays empty although three requests
  // were sent.
  for (int i = 0; i < 3; ++i) rec.answers.push_back(answer(200, "[]"));
  auto map = get_latest_versions("https://h/api/", make_ids(1001), false, rec.transport());
  EXPECT_TRUE(map.empty());
  ASSERT_EQ(rec.requests.size(), 3u);
  const size_t sizes[] = {500, 500, 1};
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = rec.requests[i];
    // Plain concatenation: a trailing slash gives a double slash.
    EXPECT_EQ(r.url, "https://h/api//files/versions");
    EXPECT_EQ(r.method, "POST");
    EXPECT_FALSE(r.verify);
    for (const auto& h : r.headers) EXPECT_NE(h.first, "X-Auth-Token");
    auto body = nlohmann::json::parse(rec.bodies[i]);
    EXPECT_EQ(body.at("ids").size(), sizes[i]);
    EXPECT_GT(r.max_answer_bytes, 0u);
  }
  // The answer's bound grows with the ids asked.
  EXPECT_GT(rec.requests[0].max_answer_bytes, rec.requests[2].max_answer_bytes);
  EXPECT_EQ(nlohmann::json::parse(rec.bodies[2]).at("ids")[0], "id1000");
}

TEST(LatestVersions, NoIdsNoRequest) {
  Recorder rec;
  EXPECT_TRUE(get_latest_versions("https://h", {}, true, rec.transport()).empty());
  EXPECT_TRUE(rec.requests.empty());
}

TEST(LatestVersions, MapsEachAnsweredId) {
  Recorder rec;
  // Null, empty and absent latest ids all mean the id is its own latest. "a" is answered twice:
  // the second answer replaces the value with "a3" but keeps its first place in the order.
  // "missing" is asked for but not answered, so it gets no entry.
  rec.answers.push_back(answer(200, R"([
    {"id": "a", "latest_id": null}, {"id": "b", "latest_id": ""}, {"id": "c"},
    {"id": "d", "latest_id": "d2"}, {"id": "a", "latest_id": "a3"},
    {"id": "not-asked", "latest_id": "not-asked"}])"));
  auto map = get_latest_versions("https://h", {"a", "b", "c", "d", "missing"}, true, rec.transport());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "a3"}, {"b", "b"}, {"c", "c"}, {"d", "d2"}};
  EXPECT_EQ(map.entries(), expected);
  EXPECT_EQ(map.find("missing"), nullptr);
  EXPECT_EQ(map.find("not-asked"), nullptr);  // the service cannot add files to fetch
}

TEST(LatestVersions, ErrorStatusOnALaterSliceRaises) {
  Recorder rec;
  rec.answers.push_back(answer(200, R"([{"id": "id0", "latest_id": "x"}])"));
  // 502 ids make slices of 500 and 2, so this answers the second one. The first slice's success
  // does not hide the error, the message lists only the failing slice's ids, and the control
  // character is shown as a visible escape.
  rec.answers.push_back(answer(500, "boom\x01"));
  try {
    get_latest_versions("https://h", make_ids(502), true, rec.transport());
    FAIL() << "no error";
  } catch (const nuv::query::VersionsHTTPError& e) {
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(std::string(e.what()),
              "The following request https://h/files/versions for ids ['id500', 'id501'] "
              "returned with status code: 500 and response content: boom\\x01");
  }
}

TEST(LatestVersions, SlicesAreInFlightTogetherAndMergedInSliceOrder) {
  // Each request waits until every slice has been asked; sent one after the other, the first
  // would wait in vain and the lookup would fail.
  std::mutex mutex;
  std::condition_variable all_here;
  size_t arrived = 0;
  // Has to match the 1001 ids below and stay within MAX_CONCURRENT_QUERIES. With more slices than
  // may be in flight at once, they could never all arrive and every wait would run out.
  const size_t slices = 3;
  nuv::query::Transport transport = [&](const Request& r) {
    const auto ids = nlohmann::json::parse(std::string(r.body)).at("ids");
    {
      std::unique_lock lock(mutex);
      ++arrived;
      all_here.notify_all();
      // The wait gives up the mutex so the other slices can register. On a timeout the 500 becomes
      // a VersionsHTTPError in the lookup.
      if (!all_here.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == slices; }))
        return answer(500, "the slices were not asked together");
    }
    // Every id maps to a newer one named after it; the last slice answers first.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& id : ids) out.push_back({{"id", id}, {"latest_id", id.get<std::string>() + "-new"}});
    return answer(200, out.dump());
  };
  auto map = get_latest_versions("https://h", make_ids(1001), true, transport);
  ASSERT_EQ(map.size(), 1001u);
  // Answers may finish in any order, yet the entries must run from id0 to id1000, as merging goes
  // by slice and not by arrival.
  for (size_t i = 0; i < 1001; ++i) {
    EXPECT_EQ(map.entries()[i].first, "id" + std::to_string(i));
    EXPECT_EQ(map.entries()[i].second, "id" + std::to_string(i) + "-new");
  }
}

TEST(LatestVersions, MalformedAnswerRaises) {
  // These fail in two ways: "{}" and "[1]" parse but have the wrong shape and are refused by
  // explicit checks, while the unparsable text and the element without an id raise JSON exceptions
  // that are turned into a transfer error.
  for (const char* body : {"{}", "not json", "[1]", "[{\"latest_id\": \"x\"}]"}) {
    SCOPED_TRACE(body);
    Recorder rec;
    rec.answers.push_back(answer(200, body));
    EXPECT_ANY_THROW(get_latest_versions("https://h", {"a"}, true, rec.transport()));
  }
}

}  // namespace
