/*
 * Drives a request from its head verdict to a Response: a ReadBody verdict reads the body first
 * and then resolves the answer its continuation returns, blocking work goes to the protocol's
 * run_blocking, and a ready Response is replied at once.
 */
#include "service/http/request_outcome.hpp"

#include <utility>
#include <variant>

namespace service::http {

namespace {

void resolve_answer(Answer answer, RequestIo& io, RequestIo::ReplyDone reply) {
  if (auto* response = std::get_if<Response>(&answer)) {
    reply(std::move(*response));
    return;
  }
  io.run_blocking(std::move(std::get<BlockingWork>(answer)), std::move(reply));
}

}  // namespace

void resolve_request(HeadVerdict verdict, RequestIo& io, RequestIo::ReplyDone reply) {
  if (auto* read = std::get_if<ReadBody>(&verdict)) {
    // The reply callback moves into this continuation, so it is called only once the body read
    // completes.
    io.read_body(read->length, [then = std::move(read->then), &io,
                                reply = std::move(reply)](std::optional<std::string> body) mutable {
      resolve_answer(then(std::move(body)), io, std::move(reply));
    });
    return;
  }
  if (auto* response = std::get_if<Response>(&verdict)) {
    reply(std::move(*response));
    return;
  }
  io.run_blocking(std::move(std::get<BlockingWork>(verdict)), std::move(reply));
}

}  // namespace service::http
