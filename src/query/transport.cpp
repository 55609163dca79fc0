/*
 * Builds and sends the JSON requests of the query clients and turns their failures into errors a
 * user can act on. A request is built once, passed through the given transport, and repeated while
 * the service is busy. Lost connections become client errors here; error statuses come back as
 * ordinary responses for the caller to judge.
 */
#include "query/transport.h"

#include "common/service_text.h"
#include "log/log.h"
#include "net/busy.h"

namespace nuv::query {

Transport default_transport() {
  return [](const net::Request& request) { return net::perform(request); };
}

net::Request json_post(const std::string& url, std::string_view body, bool verify, size_t max_answer_bytes) {
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  // Kept by reference, so the caller's text has to stay alive through every repeat of the request.
  request.body = body;
  request.verify = verify;
  request.max_answer_bytes = max_answer_bytes;
  return request;
}

ClientError no_answer(const std::string& url, const std::string& cause) {
  // Not "no answer": an answer may have started and then stalled or crawled.
  return ClientError("The request to " + url + " failed (" + cause +
                     "). Check the server address and the connection, then run the command again.");
}

TransferError unreadable_answer(const std::string& what, const std::string& url, const std::exception& fault) {
  return TransferError(FailureKind::transport, "The " + what + " answer of " + url + " is not the JSON expected (" +
                                                   escape_service_text(fault.what()) +
                                                   "). Check the server address, then try again later.");
}

net::Response post_json(const Transport& transport, const std::string& url, std::string_view body, bool verify,
                        size_t max_answer_bytes) {
  const net::Request request = json_post(url, body, verify, max_answer_bytes);
  // A busy service is asked a few times; its last answer goes to the caller as before.
  auto report = net::note_busy_pauses([](const std::string& line) { NUV_DEBUG(log::get_logger("query"), line); }, url);
  try {
    // Each attempt calls the transport with the same request object. Only the two connection
    // errors below are translated; anything else thrown, such as an answer over the size limit,
    // passes through unchanged.
    return net::send_while_busy([&] { return transport(request); }, report);
  } catch (const net::ConnectError& e) {
    throw no_answer(url, e.what());
  } catch (const net::ConnectionError& e) {
    throw no_answer(url, e.what());
  }
}

}  // namespace nuv::query
