#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/retry.h"
#include "common/strings.h"

namespace nuv::net {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One share per process for the run: name look-ups, TLS sessions and open connections, so
// that the many short requests of a download (metadata, group archives, side files, retries)
// do not each pay a new handshake. A forked worker must never touch its parent's share: the
// connections in it belong to the parent, and a lock might have been held at the fork. The
// child therefore abandons the inherited share (never cleans it up, which would close the
// parent's TLS sessions) and makes its own on first use.
class Share {
 public:
  explicit Share(pid_t owner) : owner(owner), share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock_cb);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock_cb);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // Only a share that lost the race to be published is ever destroyed; nothing used it.
  ~Share() {
    if (share_) curl_share_cleanup(share_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }
  // The process that made it; set before the share is published, so no thread can see a
  // share without its owner.
  const pid_t owner;

 private:
  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks_[index(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }
  CURLSH* share_;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// Never freed: the share lives as long as the process (its connections close at exit), and
// a child drops its parent's without touching it.
std::atomic<Share*> process_share{nullptr};

void forget_share_in_child() { process_share.store(nullptr); }

CURLSH* run_share() {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, forget_share_in_child); });
  const pid_t self = ::getpid();
  for (;;) {
    Share* share = process_share.load();
    if (share && share->owner == self) return share->get();
    // First use in this process (or a child whose fork handler did not run): a share of its
    // own, unless another thread of this process publishes one first.
    auto fresh = std::make_unique<Share>(self);
    if (process_share.compare_exchange_strong(share, fresh.get())) return fresh.release()->get();
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

const char* standard_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// State shared with the C callbacks of one transfer attempt. Exceptions never cross libcurl:
// a callback stores what it caught and aborts the transfer; it is rethrown after cleanup.
struct Transfer {
  const Request* request = nullptr;
  const std::function<bool(const char*, size_t)>* on_data = nullptr;
  const std::function<bool(const Response&)>* on_headers = nullptr;
  Response response;
  bool got_status = false;
  bool headers_done = false;
  bool stopped = false;  // we ended the transfer on purpose
  bool closing = false;       // the caller asked to close the connection once this transfer ends
  bool forced_close = false;  // the answer cannot be trusted to leave the connection usable
  bool body_started = false;
  size_t body_offset = 0;  // read position in request->body
  std::exception_ptr error;
  // Stall watch: the clock starts once the connection stands and restarts with every byte
  // moved in either direction.
  CURL* handle = nullptr;
  long stall_seconds = 0;
  bool connected = false;
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point last_progress;
  bool stalled = false;
  // The body of an error status, kept for messages up to ERROR_BODY_LIMIT.
  BoundedBody error_body{ERROR_BODY_LIMIT};
  // Body bytes moved under a cap, counted from the first one.
  long long paced = 0;
  std::chrono::steady_clock::time_point pace_start;
};

constexpr long RECEIVE_BUFFER_BYTES = 512 * 1024;
constexpr long MAX_KEPT_CONNECTIONS = 256;

bool final_status(long status) { return status >= 200; }

// Holds a capped request to its rate after `n` more body bytes. libcurl's own limit reads on
// while the socket has data, so at local speeds a single pass may take megabytes over the cap.
void pace(Transfer* t, size_t n) {
  const long long rate = t->request->max_bytes_per_second;
  if (rate <= 0 || n == 0) return;
  using clock = std::chrono::steady_clock;
  auto now = clock::now();
  if (t->paced == 0) t->pace_start = now;
  t->paced += static_cast<long long>(n);
  const auto due = t->pace_start + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(t->paced) / rate));
  // In slices, so that Ctrl-C is not kept waiting behind a slow cap.
  while (now < due && !interrupt_requested()) {
    std::this_thread::sleep_for(std::min<clock::duration>(due - now, std::chrono::milliseconds(100)));
    now = clock::now();
  }
}

// A partial answer whose Content-Length disagrees with its own Content-Range cannot be trusted
// to end where it says: whatever it sends past its length would be read as the next answer on
// a reused connection.
bool lengths_disagree(const Response& r) {
  if (r.status != 206) return false;
  const auto range = r.header("Content-Range");
  const auto length = r.header("Content-Length");
  if (!range || !length) return false;
  std::string_view v = *range;
  if (v.rfind("bytes ", 0) != 0) return false;
  v.remove_prefix(6);
  const size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const auto first = parse_whole_number<long long>(v.substr(0, dash), 0);
  const auto last = parse_whole_number<long long>(v.substr(dash + 1, slash - dash - 1), 0);
  const auto count = parse_whole_number<long long>(*length, 0);
  return first && last && count && *last >= *first && *count != *last - *first + 1;
}

size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  t->last_progress = std::chrono::steady_clock::now();  // header bytes count as progress
  try {
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (also after "100 Continue"): start the header set afresh.
      t->response.headers.clear();
      t->response.reason.clear();
      t->got_status = true;
      t->headers_done = false;
      std::string l(trim(line));
      size_t sp1 = l.find(' ');
      if (sp1 != std::string::npos) {
        size_t sp2 = l.find(' ', sp1 + 1);
        t->response.status = std::strtol(l.c_str() + sp1 + 1, nullptr, 10);
        if (sp2 != std::string::npos) t->response.reason = l.substr(sp2 + 1);
      }
      return len;
    }
    std::string l(trim(line));
    if (l.empty()) {
      if (!final_status(t->response.status)) return len;
      t->headers_done = true;
      if (lengths_disagree(t->response)) {
        curl_easy_setopt(t->handle, CURLOPT_FORBID_REUSE, 1L);
        t->forced_close = true;
      }
      if (t->on_headers && *t->on_headers && !(*t->on_headers)(t->response)) {
        t->stopped = true;
        return 0;
      }
      if (t->request->headers_only && t->response.status < 400) {
        t->stopped = true;
        return 0;
      }
      return len;
    }
    size_t colon = l.find(':');
    if (colon != std::string::npos)
      t->response.headers.emplace_back(std::string(trim(std::string_view(l).substr(0, colon))),
                                       std::string(trim(std::string_view(l).substr(colon + 1))));
    return len;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->response.status >= 400) {
    // Enough of an error body for a message; the rest is not worth waiting for.
    if (t->error_body.append({data, len})) return len;
    t->stopped = true;
    return 0;
  }
  pace(t, len);
  if (!t->on_data || !*t->on_data) {
    t->response.body.append(data, len);
    return len;
  }
  try {
    if (!(*t->on_data)(data, len)) {
      t->stopped = true;
      return 0;
    }
    if (t->request->keep_connection && !t->forced_close) {
      // Asked again with every piece, so the whole answer's rate has the last word.
      long opened = 0;
      curl_easy_getinfo(t->handle, CURLINFO_NUM_CONNECTS, &opened);
      const bool closing = !t->request->keep_connection(opened > 0);
      if (closing != t->closing) {
        curl_easy_setopt(t->handle, CURLOPT_FORBID_REUSE, closing ? 1L : 0L);
        t->closing = closing;
      }
    }
    return len;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

size_t read_cb(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t max = size * n;
  t->body_started = true;
  const Request& r = *t->request;
  if (r.body_reader) {
    try {
      const size_t k = r.body_reader(buffer, max);
      pace(t, k);
      return k;
    } catch (...) {
      t->error = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }
  size_t left = r.body.size() - t->body_offset;
  size_t k = std::min(left, max);
  std::memcpy(buffer, r.body.data() + t->body_offset, k);
  t->body_offset += k;
  pace(t, k);
  return k;
}

int xferinfo_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (interrupt_requested()) {
    t->error = std::make_exception_ptr(Interrupted{});
    return 1;
  }
  if (t->request->should_abort && t->request->should_abort()) {
    t->stopped = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!t->connected) {
    // Until then the connect time-out rules.
    curl_off_t pretransfer = 0;
    // A reused connection may stand from the first microsecond; an answer shows it too.
    const bool standing = curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
                          pretransfer > 0;
    if (!standing && !t->got_status && dlnow + ulnow == 0) return 0;
    t->connected = true;
    t->last_progress = now;
  }
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->last_progress = now;
  }
  if (now - t->last_progress >= std::chrono::seconds(t->stall_seconds)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Failures where nothing reached the server yet, so another attempt is harmless.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// What the user can do about a certificate that does not verify, after the cause.
std::string certificate_remedy(CURLcode code) {
  if (code != CURLE_PEER_FAILED_VERIFICATION && code != CURLE_SSL_CACERT_BADFILE && code != CURLE_SSL_ISSUER_ERROR)
    return "";
  return ". If the service's certificate comes from your own authority, name that authority's "
         "certificate file with SSL_CERT_FILE or CURL_CA_BUNDLE; -k skips the check, at the cost "
         "of trusting whoever answers";
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Certificate checks, and the CA bundle or folder the environment names.
void set_tls(CURL* h, bool verify) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  std::string ca_file = env("SSL_CERT_FILE");
  if (ca_file.empty()) ca_file = env("CURL_CA_BUNDLE");
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  std::string ca_dir = env("SSL_CERT_DIR");
  if (!ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
}

// The method, and the body read through `t` when there is one.
void set_method(CURL* h, const Request& r, Transfer& t) {
  bool has_body = r.body_reader || !r.body.empty();
  curl_off_t length = r.body_reader ? r.body_length : static_cast<curl_off_t>(r.body.size());
  if (r.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, has_body ? length : curl_off_t{0});
  } else if (r.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, has_body ? length : curl_off_t{0});
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (has_body) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, length);
    }
  }
}

// One attempt on a fresh handle. Returns the curl code; fills `t`.
CURLcode attempt(Transfer& t, char* errbuf) {
  const Request& r = *t.request;
  Easy easy(curl_easy_init());
  if (!easy) throw ConnectError("could not create an HTTP handle");
  CURL* h = easy.get();
  errbuf[0] = '\0';

  Slist headers;
  auto append = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(l);
  };
  for (const auto& [name, value] : r.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  append("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  if (CURLSH* share = run_share()) curl_easy_setopt(h, CURLOPT_SHARE, share);
  // Fewer, larger write callbacks: the body goes to disk and digest in bigger pieces.
  // Under a cap the last read of a request is not paced: a small buffer keeps that burst
  // to a sixteenth of a second.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE,
                   r.max_bytes_per_second > 0
                       ? static_cast<long>(std::clamp<long long>(r.max_bytes_per_second / 16, 1024, RECEIVE_BUFFER_BYTES))
                       : RECEIVE_BUFFER_BYTES);
  // The share's cache holds every connection of the process, busy or idle; at libcurl's
  // default of five, workers running side by side would close each other's idle ones.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, MAX_KEPT_CONNECTIONS);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::max(1L, r.connect_timeout_seconds));
  // The speed floor: libcurl measures it once the request is under way.
  // A cap below the floor must not make every capped request fail as too slow.
  const long floor = r.max_bytes_per_second > 0
                         ? static_cast<long>(std::clamp<long long>(r.max_bytes_per_second / 2, 1, SLOW_BYTES_PER_SECOND))
                         : SLOW_BYTES_PER_SECOND;
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, floor);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, slow_window_seconds());
  if (r.max_bytes_per_second > 0) {
    curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(r.max_bytes_per_second));
    curl_easy_setopt(h, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(r.max_bytes_per_second));
  }
  t.handle = h;
  t.stall_seconds = r.read_timeout_seconds > 0 ? std::min(r.read_timeout_seconds, stall_limit_seconds())
                                               : stall_limit_seconds();
  set_tls(h, r.verify);

  set_method(h, r, t);
  const CURLcode code = curl_easy_perform(h);
  long opened = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) t.response.new_connection = opened > 0;
  return code;
  // The handle and header list are released here, before any error leaves the call.
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equals_ignoring_case(k, name)) return v;
  return std::nullopt;
}

std::string Response::status_description() const {
  std::string reason = this->reason.empty() ? standard_reason(status) : this->reason;
  std::string out = std::to_string(status);
  if (!reason.empty()) out += " " + reason;
  return out;
}

Response stream(const Request& request,
                const std::function<bool(const char* data, size_t size)>& on_data,
                const std::function<bool(const Response&)>& on_headers) {
  global_init();
  check_interrupt();
  // A connection that failed before any answer is tried again at once; nothing else is.
  const RetryPolicy policy{request.connect_retries + 1, 0.0, 0.0, 0.0};
  bool may_retry = false;
  return retry_call(
      policy,
      [&] {
        may_retry = false;
        char errbuf[CURL_ERROR_SIZE];
        Transfer t;
        t.request = &request;
        t.on_data = &on_data;
        t.on_headers = &on_headers;
        CURLcode code = attempt(t, errbuf);
        if (t.error) std::rethrow_exception(t.error);
        if (t.response.status >= 400) t.response.body = std::move(t.error_body.text());
        if (code == CURLE_OK || t.stopped) return std::move(t.response);
        // Once connected, only the speed floor times a request out (there is no overall
        // time-out); the connect time-out is the one before.
        const bool too_slow = code == CURLE_OPERATION_TIMEDOUT && t.connected;
        if (t.stalled || too_slow) {
          // The request may have reached the server: no quiet second attempt here.
          std::string cause =
              t.stalled ? "no byte came from or went to the server for " + std::to_string(t.stall_seconds) +
                              " seconds, so the request was given up"
                        : "the transfer stayed below " + std::to_string(SLOW_BYTES_PER_SECOND) +
                              " bytes per second for " + std::to_string(slow_window_seconds()) +
                              " seconds, too slow to finish, so the request was given up";
          if (t.got_status) throw ConnectionError(cause);
          throw ConnectError(cause);
        }
        std::string cause = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
        cause += certificate_remedy(code);
        if (t.got_status) throw ConnectionError(cause);
        may_retry = is_connect_failure(code) && !t.body_started;
        throw ConnectError(cause);
      },
      [&](const std::exception&) { return may_retry; });
}

long stall_limit_from(const char* knob) {
  constexpr long DEFAULT_STALL_SECONDS = 60;
  if (!knob || !*knob) return DEFAULT_STALL_SECONDS;
  return parse_whole_number<long>(knob, 1).value_or(DEFAULT_STALL_SECONDS);
}

long stall_limit_seconds() {
  // Read once: every request of the process uses the same limit.
  static const long limit = stall_limit_from(std::getenv("NUV_INTERNAL_STALL_SECONDS"));
  return limit;
}

long slow_window_seconds() {
  // The same rules as the stall knob, and read once too.
  static const long window = stall_limit_from(std::getenv("NUV_INTERNAL_SLOW_SECONDS"));
  return window;
}

AnswerTooLarge::AnswerTooLarge(const std::string& url, std::size_t limit)
    : ClientError("The answer from " + url + " was refused: it is longer than " + std::to_string(limit) +
                  " bytes, far more than the request asked for. The service may be failing; try again later, "
                  "and report it if it goes on.") {}

std::size_t answer_limit(std::size_t items, std::size_t per_item) { return ANSWER_BASE_BYTES + items * per_item; }

bool BoundedBody::append(std::string_view data) {
  if (overflowed_) return false;
  const std::size_t room = limit_ - text_.size();
  if (data.size() > room) {
    text_.append(data.substr(0, room));
    overflowed_ = true;
    return false;
  }
  text_.append(data);
  return true;
}

void BoundedBody::expect(std::string_view content_length) {
  const auto length = parse_whole_number<std::size_t>(trim(content_length), 0);
  if (length) text_.reserve(std::min({*length, limit_, EXPECT_MAX_BYTES}));
}

Response perform(const Request& request) {
  BoundedBody body(request.max_answer_bytes > 0 ? request.max_answer_bytes : std::string::npos);
  const std::function<bool(const Response&)> expect = [&](const Response& r) {
    if (r.status < 400)
      if (auto length = r.header("Content-Length")) body.expect(*length);
    return true;
  };
  Response r = stream(request, [&](const char* data, size_t size) { return body.append({data, size}); }, expect);
  if (body.overflowed() && r.status < 400) throw AnswerTooLarge(request.url, request.max_answer_bytes);
  if (r.status < 400) r.body = std::move(body.text());
  return r;
}

}  // namespace nuv::net
