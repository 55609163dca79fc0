#include "query/transport.h"

#include <cstdio>

namespace nuv::query {

Transport default_transport() {
  return [](const net::Request& request) { return net::perform(request); };
}

net::Request json_post(const std::string& url, std::string_view body, bool verify) {
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.verify = verify;
  request.read_timeout_seconds = 0;
  return request;
}

std::string printable_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (unsigned char c : body) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace nuv::query
