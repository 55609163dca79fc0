#include "query/index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace {

using nuv::net::Request;
using nuv::net::Response;
using nuv::query::NUVIndexClient;
using nlohmann::json;

// Answers each URL with a fixed response and records the requests. The two metadata requests
// may be in flight together: records are kept under a lock, the current endpoint's first.
struct FakeService {
  std::map<std::string, Response> answers;
  std::vector<Request> requests;
  // Own copies of the bodies: a request only refers to its body, which may be gone once the call
  // returns, so tests compare these and not the body of a stored request.
  std::vector<std::string> bodies;
  std::mutex mutex;

  nuv::query::Transport transport() {
    return [this](const Request& r) {
      std::lock_guard lock(mutex);
      const bool legacy = r.url.find("/legacy/") != std::string::npos;
      // The legacy request goes to the end and the current one to the front, so after one load
      // index 0 is the current endpoint whichever thread came first. A second load on the same
      // fake would put its current request before the earlier one.
      const auto at = legacy ? requests.size() : 0;
      requests.insert(requests.begin() + static_cast<std::ptrdiff_t>(at), r);
      bodies.insert(bodies.begin() + static_cast<std::ptrdiff_t>(at), std::string(r.body));
      auto it = answers.find(r.url);
      if (it != answers.end()) return it->second;
      // A URL without a programmed answer gets a 404, which counts as no hits, so a test may set
      // up one endpoint and leave the other out.
      Response missing;
      missing.status = 404;
      return missing;
    };
  }
  // Wraps the hits in the data/hits envelope under status 200. A second call for the same URL
  // replaces the first answer.
  void hits(const std::string& url, const json& hits) {
    Response r;
    r.status = 200;
    r.body = json{{"data", {{"hits", hits}}}}.dump();
    answers[url] = r;
  }
};

// The size is a JSON value and not an integer, so that a test can pass a number, numeric text or
// something malformed.
json hit(const std::string& id, json size, const std::string& access = "open",
         const std::string& md5 = "m") {
  return {{"id", id}, {"file_size", size}, {"access", access}, {"md5sum", md5}};
}

// No answer is programmed, so both requests get a 404 and the load must still return normally;
// only what was sent matters here.
TEST(IndexClient, MetadataRequestBodyAndEndpoints) {
  FakeService svc;
  NUVIndexClient client("https://h:8443/api", false, svc.transport());
  client.load_metadata({"a", "b"});
  ASSERT_EQ(svc.requests.size(), 2u);
  // Absolute paths on the host, whatever path the server address has.
  EXPECT_EQ(svc.requests[0].url, "https://h:8443/v0/files");
  EXPECT_EQ(svc.requests[1].url, "https://h:8443/v0/legacy/files");
  for (const auto& r : svc.requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_FALSE(r.verify);
    for (const auto& h : r.headers) EXPECT_NE(h.first, "X-Auth-Token");
  }
  EXPECT_EQ(svc.bodies[0], svc.bodies[1]);
  // The filters are JSON text inside a JSON string, hence the escaped quotes, and the comparison
  // is exact down to the spaces after colons and commas. Paging values are strings too: the size
  // is "2" for the two ids.
  EXPECT_EQ(svc.bodies[0],
            R"({"fields":"file_id,file_size,md5sum,annotations.annotation_id,)"
            R"(metadata_files.file_id,index_files.file_id,access",)"
            R"("filters":"{\"op\": \"and\", \"content\": [{\"op\": \"in\", \"content\": )"
            R"({\"field\": \"files.file_id\", \"value\": [\"a\", \"b\"]}}]}","from":"0","size":"2"})");
}

TEST(IndexClient, BothEndpointsAreAskedTogether) {
  // Each answer waits for the other request; asked one after the other, the first would time
  // out and count as no answer.
  std::mutex mutex;
  std::condition_variable both;
  int arrived = 0;
  nuv::query::Transport transport = [&](const Request& r) {
    std::unique_lock lock(mutex);
    ++arrived;
    both.notify_all();
    Response out;
    // Waiting releases the mutex, which lets the other request in to raise the count to 2. The
    // predicate is tested before any wait, so the second arrival passes at once, and a spurious
    // wakeup cannot end the wait early.
    out.status = both.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; }) ? 200 : 500;
    // Each endpoint knows a different id, so the two size checks below pass only if both answers
    // arrived with status 200 and both were recorded.
    const bool legacy = r.url.find("/legacy/") != std::string::npos;
    out.body = json{{"data", {{"hits", json::array({hit(legacy ? "b" : "a", 1)})}}}}.dump();
    return out;
  };
  NUVIndexClient client("https://h", true, transport);
  client.load_metadata({"a", "b"});
  EXPECT_EQ(client.get_filesize("a"), 1);
  EXPECT_EQ(client.get_filesize("b"), 1);
}

// Id "a" is in both answers with different values. The current endpoint's hits come before the
// legacy ones, so its md5 must survive, while "b" can only come from the legacy answer.
TEST(IndexClient, RecordsFromBothAnswersFirstHitWins) {
  FakeService svc;
  json a = hit("a", 10, "open", "active-md5");
  a["index_files"] = json::array({json{{"file_id", "i1"}}, json{{"file_id", "i2"}}});
  a["metadata_files"] = json::array({json{{"file_id", "m1"}}});
  a["annotations"] = json::array({json{{"annotation_id", "n1"}}});
  svc.hits("https://h/v0/files", json::array({a}));
  svc.hits("https://h/v0/legacy/files", json::array({hit("a", 99, "controlled", "legacy-md5"), hit("b", "7")}));
  NUVIndexClient client("https://h", true, svc.transport());
  client.load_metadata({"a", "b"});
  EXPECT_EQ(client.get_md5sum("a"), "active-md5");
  // Index files come before metadata files, whatever the order of the keys in the hit.
  EXPECT_EQ(client.get_related_files("a"), (std::vector<std::string>{"i1", "i2", "m1"}));
  EXPECT_EQ(client.get_annotations("a"), std::vector<std::string>{"n1"});
  EXPECT_EQ(client.get_filesize("b"), 7);  // numeric text
  EXPECT_EQ(client.get_access("b"), "open");
  // An id without a record yields an empty optional or an empty list, not an exception.
  EXPECT_EQ(client.get_md5sum("unknown"), std::nullopt);
  EXPECT_EQ(client.get_filesize("unknown"), std::nullopt);
  EXPECT_TRUE(client.get_related_files("unknown").empty());
}

// An empty object, null data and null hits are all accepted as "nothing known", unlike the
// malformed answers of the next test. Ids without a record cannot be grouped, so both end up big.
TEST(IndexClient, AnswersWithoutHitsMakeEveryFileBig) {
  for (const char* body : {"{}", R"({"data": null})", R"({"data": {"hits": null}})"}) {
    SCOPED_TRACE(body);
    FakeService svc;
    Response r;
    r.status = 200;
    r.body = body;
    svc.answers["https://h/v0/files"] = r;
    NUVIndexClient client("https://h", true, svc.transport());
    auto [big, groups] = client.separate_small_files({"a", "b"}, 100);
    // Compared as sets, so this test does not fix the order of the big ids.
    EXPECT_EQ(std::set<std::string>(big.begin(), big.end()), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(groups.empty());
  }
}

TEST(IndexClient, MalformedMetadataPropagates) {
  // The two numeric cases lie on either side of the signed 64-bit range, which ends near 9.2e18 in
  // both directions: 1e300 is above it and -1e19 below. Both are valid JSON numbers, so they have
  // to be refused when converted to a size.
  const json bad_hits[] = {
      json::array({{{"id", "a"}, {"access", "open"}, {"md5sum", "m"}}}),  // no file_size
      json::array({hit("a", "ten")}),                                    // size not an integer
      json::array({hit("a", 1e300)}),                                    // beyond 64 bits
      json::array({hit("a", -1e19)}),
  };
  for (const auto& hits : bad_hits) {
    FakeService svc;
    svc.hits("https://h/v0/files", hits);
    NUVIndexClient client("https://h", true, svc.transport());
    EXPECT_ANY_THROW(client.separate_small_files({"a"}, 100));
  }
  FakeService svc;
  Response r;
  r.status = 200;
  // Valid JSON, but a list where an object is expected. Here the load alone must fail, before any
  // size is looked at.
  r.body = "[1, 2]";
  svc.answers["https://h/v0/files"] = r;
  NUVIndexClient client("https://h", true, svc.transport());
  EXPECT_ANY_THROW(client.load_metadata({"a"}));
}

// Hits are read as the answer arrives: only the objects of data.hits are records, and an
// answer that fails anywhere leaves no record behind.
TEST(IndexClient, OnlyTheHitsListHoldsRecords) {
  const std::string a = hit("a", 1, "open", "md5-a").dump();
  const std::string b = hit("b", 2).dump();
  struct Case {
    std::string body;
    bool throws;
  };
  const Case cases[] = {
      {R"({"other": {"hits": [)" + b + R"(]}, "data": {"hits": [)" + a + "]}}", false},
      {R"({"data": {"more": [)" + b + R"(], "hits": [)" + a + "]}}", false},
      {R"({"data": [[)" + b + R"(]], "x": {"hits": [)" + b + R"(]}, "data2": {"hits": []}, "data": {"hits": [)" + a + "]}}", false},
      {R"({"data": {"hits": [)" + a + ", 5]}}", true},
      {R"({"data": {"hits": [)" + a + ", " + b, true},
      {R"([{"data": {"hits": [)" + a + "]}}]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeService svc;
    Response r;
    r.status = 200;
    r.body = c.body;
    svc.answers["https://h/v0/files"] = r;
    NUVIndexClient client("https://h", true, svc.transport());
    if (c.throws) {
      EXPECT_ANY_THROW(client.load_metadata({"a", "b"}));
      EXPECT_EQ(client.get_md5sum("a"), std::nullopt);
    } else {
      client.load_metadata({"a", "b"});
      EXPECT_EQ(client.get_md5sum("a"), "md5-a");
      EXPECT_EQ(client.get_filesize("a"), 1);
    }
    EXPECT_EQ(client.get_md5sum("b"), std::nullopt);
  }
}

// One row of the grouping table: the hits served by the current endpoint, the ids asked for, and
// the exact big list and groups expected for a chunk size of 100.
struct GroupingCase {
  const char* name;
  std::vector<json> hits;
  std::vector<std::string> ids;
  std::vector<std::string> big;
  std::vector<std::vector<std::string>> groups;
};

TEST(IndexClient, Grouping) {
  // Both special hits have size 10, far below the bound, so only their index file or annotation
  // can make them big.
  json with_index = hit("r", 10);
  with_index["index_files"] = json::array({json{{"file_id", "x"}}});
  json with_annotation = hit("n", 10);
  with_annotation["annotations"] = json::array({json{{"annotation_id", "y"}}});
  // A group closes after the file that takes it past 100: 60 + 60 = 120 closes {a, b} and c starts
  // anew, while 50 + 50 = 100 is not past it, so c still joins and the group ends at 110. In the
  // last row, the two negative sizes added together would overflow 64 bits, so they must never
  // reach a running sum.
  const GroupingCase cases[] = {
      {"a group closes once past the bound",
       {hit("a", 60), hit("b", 60), hit("c", 60)}, {"a", "b", "c"}, {}, {{"a", "b"}, {"c"}}},
      {"exactly the bound keeps the group open",
       {hit("a", 50), hit("b", 50), hit("c", 10)}, {"a", "b", "c"}, {}, {{"a", "b", "c"}}},
      {"a file of exactly chunk_size is small, one byte more is big",
       {hit("a", 100), hit("b", 101)}, {"a", "b"}, {"b"}, {{"a"}}},
      {"related files or annotations make a file big",
       {with_index, with_annotation, hit("s", 10)}, {"r", "n", "s"}, {"r", "n"}, {{"s"}}},
      {"unknown id is big", {hit("s", 10)}, {"s", "u"}, {"u"}, {{"s"}}},
      {"open and controlled never share a group; open groups first",
       {hit("c1", 10, "controlled"), hit("o1", 10), hit("c2", 10, "controlled")},
       {"c1", "o1", "c2"}, {}, {{"o1"}, {"c1", "c2"}}},
      {"other access levels are fetched alone",
       {hit("x", 10, "registered"), hit("e", 10, ""), hit("s", 10)}, {"x", "e", "s"}, {"x", "e"}, {{"s"}}},
      {"an id given twice is taken once", {hit("s", 10)}, {"s", "s"}, {}, {{"s"}}},
      {"a negative size is never grouped",
       {hit("a", -9223372036854775807LL), hit("b", -9223372036854775807LL), hit("s", 10)},
       {"a", "b", "s"}, {"a", "b"}, {{"s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.hits("https://h/v0/files", c.hits);
    // A new client for each row, because a client keeps its records and an id already recorded,
    // such as "a" or "s", would keep the size of an earlier row.
    NUVIndexClient client("https://h", true, svc.transport());
    auto [big, groups] = client.separate_small_files(c.ids, 100);
    // Order counts here: big ids and group members follow the order of the ids asked, with the
    // open groups before the controlled ones.
    EXPECT_EQ(big, c.big);
    EXPECT_EQ(groups, c.groups);
  }
}

}  // namespace
