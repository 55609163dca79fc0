/*
 * Learns a file's name, size and checksum from the server's response headers, then fetches byte
 * ranges of it into a partial file. init must come first, because the paths are built from the
 * name that get_information stores. setup_file must run before write_segment: it creates the
 * folders and the partial file, which write_offset opens but does not create. write_segment copies
 * one range to disk in chunks, announces each written chunk on the completion queue and asks again
 * for whatever a broken attempt left over.
 */
#include "florn/download_stream.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/portability.h"
#include "florn/utils.h"
#include "log/progress.h"

namespace nuv::florn {
namespace fs = std::filesystem;

namespace {

// The / operator of std::filesystem lets an absolute name replace dir, so names are cut to their
// last path component before they get here.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (fs::path(dir) / name).string();
}

// A response body quoted in a message: printable text as is, other bytes escaped.
std::string escape_body(std::string_view body) {
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, so UTF-8 text passes unchanged. An escape
  // character comes out as the four visible characters \x1b.
  for (unsigned char c : body) {
    if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f) || c >= 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A string made of q alone gives an empty result, since b runs up to e. A q inside the string
// stays.
std::string strip_chars(std::string s, char q) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == q) ++b;
  while (e > b && s[e - 1] == q) --e;
  return s.substr(b, e - b);
}

}  // namespace

// Takes the text after the last filename=, removes quotes around it and keeps what follows the
// last separator: attachment; filename="in/a.txt" becomes "in/a.txt", then in/a.txt, then a.txt.
// Without filename= the whole value goes through the same steps.
std::string file_name_from_disposition(const std::optional<std::string>& disposition) {
  if (!disposition || disposition->empty()) return "untitled";
  std::string v = *disposition;
  size_t at = v.rfind("filename=");
  if (at != std::string::npos) v = v.substr(at + 9);
  v = strip_chars(strip_chars(v, '"'), '\'');
  size_t slash = v.rfind('/');
  // A backslash separates folders on Windows but is an ordinary name character elsewhere. The
  // later separator wins, so a/b\c gives c.
  if (OS_WINDOWS) {
    size_t back = v.rfind('\\');
    if (back != std::string::npos && (slash == std::string::npos || back > slash)) slash = back;
  }
  if (slash != std::string::npos) v = v.substr(slash + 1);
  // A name that would not be a file inside the target folder.
  if (v.empty() || v == "." || v == "..") return "untitled";
  return v;
}

// Members are initialised in declaration order, not in the order written here. directory must be
// declared before url, because url_ is read for the one and moved into the other, and log_ after
// url, because it reads the member.
DownloadStream::DownloadStream(std::string url_, const std::string& base, std::optional<std::string> token_)
    : directory(get_directory_name(url_, base)),
      token(std::move(token_)),
      url(std::move(url_)),
      check_file_md5sum(check_file_md5sum_default),
      log_(&log::get_logger(url)) {}

// A comma in the URL path selects a folder named after the local time, such as
// florn-20240305-070809. Otherwise the last path component is used, so /data/abc gives abc, while
// /data/ has an empty last component and falls back to base itself.
std::string DownloadStream::get_directory_name(const std::string& url, const std::string& base) {
  std::string path = net::url_path(url);
  std::string folder;
  if (path.find(',') != std::string::npos) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "florn-%Y%m%d-%H%M%S", &local);
    folder = buf;
  } else {
    size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? path : path.substr(slash + 1);
    // The folder must stay below the base directory.
    if (folder == "." || folder == "..") folder.clear();
  }
  return folder.empty() ? base : join(base, folder);
}

// Until get_information has set the name, this is the directory with no file name, and temp_path
// is just as incomplete.
std::string DownloadStream::path() const { return join(directory, name.value_or("")); }
std::string DownloadStream::temp_path() const { return path() + ".partial"; }
std::string DownloadStream::state_directory() const { return join(directory, "logs"); }
std::string DownloadStream::state_path() const {
  return join(state_directory(), name.value_or("") + ".florn");
}

DownloadStream& DownloadStream::init() {
  get_information();
  print_download_information();
  initialized = true;
  return *this;
}

net::Headers DownloadStream::header(std::optional<std::int64_t> start, std::optional<std::int64_t> end) const {
  net::Headers h;
  if (token) h.emplace_back("X-Auth-Token", *token);
  // HTTP ranges include both ends: bytes=0-1023 asks for 1024 bytes. With either bound missing, no
  // range is sent and the request is for the whole file.
  if (start && end) {
    h.emplace_back("Range", "bytes=" + std::to_string(*start) + "-" + std::to_string(*end));
    h.emplace_back("host", net::url_netloc(url));
  }
  return h;
}

net::Response DownloadStream::request(const net::Headers& headers, bool verify, bool close, int max_retries,
                                      const std::function<bool(const char*, size_t)>& on_body,
                                      const std::function<bool()>& should_abort) const {
  NUV_DEBUG(log(), "Request to " + url);
  net::Request req;
  req.url = url;
  req.headers = headers;
  req.verify = verify;
  req.connect_timeout_seconds = MAX_TIMEOUT;
  req.read_timeout_seconds = MAX_TIMEOUT;
  req.connect_retries = max_retries;
  req.headers_only = close;
  req.should_abort = should_abort;
  net::Response resp;
  // Only a failed connection is reworded. Other exceptions pass through unchanged, which lets
  // write_segment tell Interrupted from a failure worth retrying.
  try {
    resp = net::stream(req, on_body ? on_body : [](const char*, size_t) { return true; });
  } catch (const net::ConnectError& e) {
    throw std::runtime_error(log::STRIP(
        "Unable to connect to API: (" + std::string(e.what()) + "). Is this url correct: '" + url +
        "'? Is there a connection to the API? Is the server running?"));
  }
  // An error status is thrown like a transport failure, so in write_segment it uses up a retry.
  if (resp.status >= 400 && resp.status <= 599)
    throw std::runtime_error(resp.status_description() + ": " + escape_body(resp.body));
  return resp;
}

std::pair<std::string, std::optional<std::int64_t>> DownloadStream::get_information() {
  net::Response resp = request(header(), true, true);
  NUV_DEBUG(log(), "Request responded");

  auto length = resp.header("Content-Length");
  // A missing length also switches off the whole-file checksum for this stream, so md5sum stays
  // unset below.
  if (!length || length->empty()) {
    NUV_DEBUG(log(), "Missing content length.");
    check_file_md5sum = false;
  } else {
    std::int64_t value = 0;
    const char* first = length->data();
    const char* last = first + length->size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    // from_chars stops at the first character it cannot read, so ptr != last rejects a value like
    // 12abc, while ec reports missing digits and overflow.
    if (ec != std::errc() || ptr != last || value < 0)
      throw std::runtime_error("Invalid Content-Length from the server: '" + *length + "'");
    size = value;
    NUV_DEBUG(log(), std::to_string(value) + " bytes");
  }

  auto disposition = resp.header("Content-Disposition");
  NUV_DEBUG(log(), "Attachment:         : " + disposition.value_or("None"));
  std::string file_name = file_name_from_disposition(disposition);
  name = file_name;

  md5sum.reset();
  // A missing header becomes an empty string, which validate_file_md5sum later reports as an
  // error.
  if (check_file_md5sum) md5sum = resp.header("Content-MD5").value_or("");
  return {*name, size};
}

void DownloadStream::print_download_information() {
  NUV_DEBUG(log(), "Starting download   : " + url);
  NUV_DEBUG(log(), "File name           : " + name.value_or(""));
  if (size && *size != 0) {
    char gb[64];
    std::snprintf(gb, sizeof gb, "%.2f", static_cast<double>(*size) / static_cast<double>(GB));
    NUV_DEBUG(log(), "Download size       : " + std::to_string(*size) + " B (" + gb + " GB)");
  }
  NUV_DEBUG(log(), "Downloading file to : " + path());
}

void DownloadStream::setup_directories() {
  fs::create_directories(directory);
  fs::create_directories(state_directory());
}

void DownloadStream::setup_file() {
  setup_directories();
  try {
    set_file_length(temp_path(), size.value_or(0));
  } catch (const std::exception&) {
    // The type is read from the final path. If nothing exists there, get_file_type throws and that
    // error leaves setup_file instead of the warning.
    std::string type = get_file_type(path());
    NUV_WARNING(log(), "Unable to set file length. File appears to be a " + type +
                           " file, attempting to proceed.");
    // validate_file_md5sum refuses a stream with this flag cleared unless checksum validation is
    // off.
    is_regular_file = false;
  }
}

// Each turn of the loop is one attempt at the part of the range still missing. For the range 0 to
// 10 with a chunk size of 4, the body callback flushes 0-4 and 4-8, and the flush after the
// request writes 8-10. If the connection breaks after 8 bytes, the next attempt asks for 8-10
// only.
std::int64_t DownloadStream::write_segment(const ByteRange& segment, CompletionQueue& q_complete, int retries) {
  // A chunk size of zero would make take 0 in the copy loop, which would then never end.
  const std::int64_t chunk_size = http_chunk_size > 0 ? http_chunk_size : HTTP_CHUNK_SIZE;
  const std::string temp = temp_path();
  auto stopping = [&q_complete] { return q_complete.stopping(); };
  ByteRange seg{segment.begin, segment.end, std::nullopt};
  for (;;) {
    const std::int64_t start = seg.begin, last = seg.end - 1;
    // end is exclusive, so an empty range such as 5 to 5 has last 4 and is refused. Retries cannot
    // get here with an empty range, since they happen only while bytes are missing.
    if (last < start) throw std::runtime_error("Invalid segment range.");
    const std::int64_t want = seg.end - seg.begin;
    std::int64_t written = 0;
    bool announced = false;
    std::string piece;
    piece.reserve(static_cast<size_t>(std::min(chunk_size, want)));
    // The write comes before the report, so a chunk on the queue is one that write_offset has
    // finished. If the write throws, written has not moved and the retry fetches these bytes
    // again.
    auto flush = [&] {
      if (piece.empty()) return;
      std::int64_t offset = start + written;
      write_offset(temp, piece, offset);
      ByteRange report{offset, offset + static_cast<std::int64_t>(piece.size()), std::nullopt};
      if (check_segment_md5sums) report.md5sum = florn::md5sum(piece);
      q_complete.put_chunk(report);
      written += static_cast<std::int64_t>(piece.size());
      piece.clear();
    };
    try {
      request(header(start, last), true, false, 16,
              [&](const char* data, size_t n) {
                if (!announced) {
                  announced = true;
                  NUV_DEBUG(log(), "Initializing segment: " + std::to_string(start) + "-" +
                                       std::to_string(last));
                }
                // Bytes beyond the asked range are not ours to write.
                while (n > 0) {
                  // room counts the buffered bytes as well as the written ones, so the two
                  // together cannot exceed want.
                  std::int64_t room = want - written - static_cast<std::int64_t>(piece.size());
                  if (room <= 0) return false;
                  size_t take = static_cast<size_t>(std::min<std::int64_t>(
                      {static_cast<std::int64_t>(n), room, chunk_size - static_cast<std::int64_t>(piece.size())}));
                  piece.append(data, take);
                  data += take;
                  n -= take;
                  if (static_cast<std::int64_t>(piece.size()) == chunk_size) flush();
                }
                return !stopping();
              },
              stopping);
      // Stopping drops the unflushed rest of piece; the count covers reported chunks only.
      if (stopping()) return written;
      flush();
    } catch (const Interrupted&) {
      NUV_ERROR(log(), "Process stopped by user.");
      return written;
    } catch (const std::exception& e) {
      // An interrupt can also surface as another exception type, so the flag is checked before a
      // retry is spent.
      if (interrupt_requested()) {
        NUV_ERROR(log(), "Process stopped by user.");
        return written;
      }
      // Everything arrived before the connection broke: nothing is left to fetch.
      if (written == want) return written;
      // Bytes still in piece are lost with this attempt, so the range restarts after the last
      // flushed chunk.
      seg = ByteRange{seg.begin + written, seg.end, std::nullopt};
      NUV_DEBUG(log(), std::string("Unable to download part of file: ") + e.what() + "\n.");
      if (retries > 0) {
        NUV_DEBUG(log(), "Retrying download of this segment");
        --retries;
        continue;
      }
      NUV_ERROR(log(), "Max retries exceeded.");
      return 0;
    }
    // The transfer ended without an error but delivered too little. This test stands outside the
    // try, so its throw leaves the method instead of reaching the handlers above.
    if (written != want) {
      seg = ByteRange{seg.begin + written, seg.end, std::nullopt};
      if (retries != 0) {
        NUV_DEBUG(log(), "Segment corruption: (non-fatal) retrying");
        --retries;
        continue;
      }
      NUV_DEBUG(log(), "Segment corruption: max retries exceeded");
      throw std::runtime_error("Segment corruption. Max retries exceeded.");
    }
    return written;
  }
}

}  // namespace nuv::florn
