#pragma once
// For tests: an HttpEdge that serves files from memory and follows a script of faults per
// URL (a status, a short answer, a break mid-body, no answer at all, a held answer), and
// records every request it saw.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/md5.h"
#include "engine/http_edge.h"

namespace nuv::engine {

class FakeHttpEdge : public HttpEdge {
 public:
  struct File {
    std::string data = {};
    std::string name = "f.bin";
    bool send_length = true;             // without it the body is taken whole
    std::optional<std::string> md5 = std::nullopt;  // Content-MD5 sent; the data's own by default
    long info_status = 200;              // the answer to the information request
  };
  // What happens to the next range request of a URL; requests past the script are served whole.
  struct Fault {
    long status = 0;                  // answered with this status and no bytes
    bool no_answer = false;           // net::ConnectError before any answer
    std::int64_t at_most = -1;        // a short answer: this many bytes, labelled so
    std::int64_t break_after = -1;    // the body breaks off after this many bytes
    std::int64_t hold_after = -1;     // after this many bytes, wait for another request
  };
  struct Seen {
    std::string url;
    std::optional<std::int64_t> first, last;  // the Range asked for
    bool headers_only = false;
    bool token = false;  // an X-Auth-Token header came with it
  };

  void serve(const std::string& url, File file) {
    std::lock_guard lock(mutex_);
    if (!file.md5) file.md5 = md5_hex(file.data);
    files_[url] = std::move(file);
  }
  void script(const std::string& url, std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    for (auto& f : faults) faults_[url].push_back(f);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The range requests of `url`, in order.
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges(const std::string& url) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& s : seen())
      if (s.url == url && s.first) out.emplace_back(*s.first, *s.last);
    return out;
  }

  net::Response stream(const net::Request& request, const BodySink& on_data,
                       const HeadersCheck& on_headers) override {
    Seen seen{request.url, std::nullopt, std::nullopt, request.headers_only, false};
    for (const auto& [name, value] : request.headers) {
      if (name == "X-Auth-Token") seen.token = true;
      if (name == "Range") parse_range(value, seen);
    }
    std::unique_lock lock(mutex_);
    seen_.push_back(seen);
    ++requests_;
    arrived_.notify_all();
    auto file = files_.find(request.url);
    if (file == files_.end()) return error(404);
    const File f = file->second;
    if (!seen.first) {
      lock.unlock();
      return whole(f, request, on_data, on_headers);
    }
    Fault fault;
    auto& script = faults_[request.url];
    if (!script.empty()) {
      fault = script.front();
      script.pop_front();
    }
    if (fault.no_answer) throw net::ConnectError("Connection refused");
    if (fault.status) return error(fault.status);
    const std::int64_t size = static_cast<std::int64_t>(f.data.size());
    std::int64_t last = std::min(*seen.last, size - 1);
    if (fault.at_most >= 0) last = std::min(last, *seen.first + fault.at_most - 1);
    net::Response r;
    r.status = 206;
    r.headers = {{"Content-Range", "bytes " + std::to_string(*seen.first) + "-" + std::to_string(last) + "/" +
                                       std::to_string(size)}};
    const std::string body = f.data.substr(static_cast<size_t>(*seen.first), static_cast<size_t>(last - *seen.first + 1));
    const int seen_before = requests_;
    lock.unlock();
    if (on_headers && !on_headers(r)) return r;
    std::int64_t sent = 0;
    auto send = [&](std::int64_t upto) {
      while (sent < upto) {
        const std::int64_t n = std::min<std::int64_t>(upto - sent, 4096);
        if (!on_data(body.data() + sent, static_cast<size_t>(n))) return false;
        sent += n;
      }
      return true;
    };
    const auto body_size = static_cast<std::int64_t>(body.size());
    if (fault.hold_after >= 0) {
      if (!send(std::min(fault.hold_after, body_size))) return r;
      std::unique_lock wait(mutex_);
      // Bounded, so a test that goes wrong fails instead of hanging.
      arrived_.wait_for(wait, std::chrono::seconds(20), [&] { return requests_ > seen_before; });
    }
    if (fault.break_after >= 0) {
      send(std::min(fault.break_after, body_size));
      throw net::ConnectionError("Connection reset by peer");
    }
    send(body_size);
    return r;
  }

 private:
  static void parse_range(const std::string& value, Seen& seen) {
    const auto eq = value.find('='), dash = value.find('-');
    seen.first = std::stoll(value.substr(eq + 1, dash - eq - 1));
    seen.last = std::stoll(value.substr(dash + 1));
  }
  static net::Response error(long status) {
    net::Response r;
    r.status = status;
    r.reason = "Scripted";
    r.body = "scripted failure";
    return r;
  }
  net::Response whole(const File& f, const net::Request& request, const BodySink& on_data,
                      const HeadersCheck& on_headers) {
    if (f.info_status != 200) return error(f.info_status);
    net::Response r;
    r.status = 200;
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + f.name + "\"");
    if (f.send_length) r.headers.emplace_back("Content-Length", std::to_string(f.data.size()));
    if (f.md5 && f.send_length) r.headers.emplace_back("Content-MD5", *f.md5);
    if (on_headers && !on_headers(r)) return r;
    if (request.headers_only) return r;
    on_data(f.data.data(), f.data.size());
    return r;
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  int requests_ = 0;
  std::map<std::string, File> files_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<Seen> seen_;
};

}  // namespace nuv::engine
