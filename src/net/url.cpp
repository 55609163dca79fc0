#include "net/url.h"

#include <cctype>
#include <optional>

#include "common/strings.h"

namespace nuv::net {

std::string build_url(std::string_view path, const std::vector<std::string>& params) {
  std::string url(path);
  for (size_t i = 0; i < params.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += params[i];
  }
  return url;
}

// Looks for the whole prefix rather than a colon, since "host:8443" has a colon but no scheme.
std::string with_scheme(std::string address) {
  if (!starts_with_ignoring_case(address, "https://") && !starts_with_ignoring_case(address, "http://"))
    address = "https://" + address;
  return address;
}

bool is_plain_http(std::string_view url) { return starts_with_ignoring_case(url, "http://"); }

std::string unencrypted_token_warning(std::string_view server) {
  return "The token will be sent unencrypted, since the server address " + std::string(server) +
         " starts with http://; anyone on the way can read it. Use an https:// address to keep "
         "it secret.";
}

namespace {

struct UrlParts {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

UrlParts split_url(std::string_view u) {
  UrlParts p;
  // The fragment goes first because it may hold a "?", and the query before the scheme because it
  // may hold a colon.
  size_t hash = u.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(u.substr(hash + 1));
    u = u.substr(0, hash);
  }
  size_t q = u.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(u.substr(q + 1));
    u = u.substr(0, q);
  }
  size_t colon = u.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(u[0]))) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = u[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) ok = false;
    }
    if (ok && u.substr(0, colon).find('/') == std::string_view::npos) {
      p.scheme = std::string(u.substr(0, colon));
      u = u.substr(colon + 1);
    }
  }
  if (u.substr(0, 2) == "//") {
    u = u.substr(2);
    size_t slash = u.find('/');
    p.authority = std::string(u.substr(0, slash));
    u = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
  }
  p.path = std::string(u);
  return p;
}

// Moves segments from the front of in to out, and each pass shortens in, so the loop ends. For
// "/a/../c", "/a" moves to out, "/../c" becomes "/c" and takes "/a" off again, and the result is
// "/c".
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) in.erase(0, 3);
    else if (in.rfind("./", 0) == 0) in.erase(0, 2);
    else if (in.rfind("/./", 0) == 0) in.erase(0, 2);
    else if (in == "/.") in = "/";
    else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      // With nothing left to remove, out stays empty, so ".." cannot climb above the root: "/../c"
      // gives "/c".
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t start = in[0] == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string recompose(const UrlParts& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

}  // namespace

std::string url_netloc(std::string_view url) {
  UrlParts p = split_url(url);
  return p.authority.value_or("");
}

std::string url_origin(std::string_view url) {
  UrlParts p = split_url(url);
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  out += "//" + p.authority.value_or("");
  return out;
}

std::string url_path(std::string_view url) { return split_url(url).path; }

std::string url_join(std::string_view base, std::string_view reference) {
  if (base.empty()) return std::string(reference);
  // The only case that keeps the base's fragment; below, the fragment comes from the reference
  // alone.
  if (reference.empty()) return std::string(base);
  UrlParts b = split_url(base);
  UrlParts r = split_url(reference);
  UrlParts t;
  if (r.scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        // A reference of just "#x" keeps the base's query, while "?q" replaces it.
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (b.authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            size_t last = b.path.rfind('/');
            // Keeps the base path up to its last slash: "/a/b" and "../c" merge to "/a/../c",
            // which then becomes "/c".
            merged = (last == std::string::npos ? "" : b.path.substr(0, last + 1)) + r.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  t.fragment = r.fragment;
  return recompose(t);
}

std::string url_quote(std::string_view text, std::string_view safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be undefined for isalnum and would give a negative
  // index into hex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: the byte 0xC3 gives 12 and 3, written "%C3".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string url_segment(std::string_view text) {
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return url_quote(text);
}

}  // namespace nuv::net
