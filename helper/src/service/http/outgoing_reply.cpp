/*
 * Turns a handler's Response into the reply a session writes, adding the framing headers both
 * protocols need and, for HTTP/1.1, the close marker.
 */
#include "service/http/outgoing_reply.hpp"

namespace service::http {

namespace {

OutgoingReply prepare(Response response, bool head_request, bool close_after) {
  OutgoingReply reply;
  reply.status = response.status;
  reply.close_after = close_after;
  reply.headers = std::move(response.headers);
  // Room for connection and content-length, which are appended after the handler's own headers.
  reply.headers.reserve(reply.headers.size() + 2);
  if (close_after)
    reply.headers.push_back({"connection", "close"});
  // Measured before the body is dropped, so a HEAD reply with a 12-byte body says 12 and sends
  // none.
  reply.headers.push_back({"content-length", std::to_string(response.body.size())});
  if (!head_request)
    reply.body = std::move(response.body);
  return reply;
}

}  // namespace

OutgoingReply prepare_http2_reply(Response response, bool head_request) {
  return prepare(std::move(response), head_request, false);
}

OutgoingReply prepare_http1_reply(Response response, bool head_request, bool must_close) {
  const bool close_after = must_close || response.close_connection;
  return prepare(std::move(response), head_request, close_after);
}

bool is_connection_specific(std::string_view name) {
  // Exact, case-sensitive comparison, so names must already be lower case.
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

}  // namespace service::http
