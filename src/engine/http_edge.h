#pragma once
// The engine's edge to the network: one streamed request. The stream, the worker loop and the
// transfer client reach the service only through it, so their logic can be tested against
// scripted answers; production uses the one over src/net.

#include <cstddef>
#include <functional>
#include <memory>

#include "net/http.h"

namespace nuv::engine {

class HttpEdge {
 public:
  using BodySink = std::function<bool(const char* data, size_t size)>;
  using HeadersCheck = std::function<bool(const net::Response&)>;

  virtual ~HttpEdge() = default;
  // As net::stream: body bytes of an answer below 400 go to `on_data`, an error status's body
  // into the response; `on_headers` sees the answer first and may stop it. Throws
  // net::ConnectError when no answer came and net::ConnectionError when the body broke off.
  virtual net::Response stream(const net::Request& request, const BodySink& on_data,
                               const HeadersCheck& on_headers) = 0;
};

// The edge over src/net (stateless: one for the whole process).
std::shared_ptr<HttpEdge> network_edge();

}  // namespace nuv::engine
