/*
 * Passes each request and both callbacks straight to net::stream, through one shared object.
 */
#include "engine/http_edge.h"

namespace nuv::engine {
namespace {

class NetworkEdge : public HttpEdge {
 public:
  net::Response stream(const net::Request& request, const BodySink& on_data,
                       const HeadersCheck& on_headers) override {
    return net::stream(request, on_data, on_headers);
  }
};

}  // namespace

std::shared_ptr<HttpEdge> network_edge() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static const std::shared_ptr<HttpEdge> edge = std::make_shared<NetworkEdge>();
  return edge;
}

}  // namespace nuv::engine
