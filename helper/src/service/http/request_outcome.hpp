#pragma once

#include "service/http/message.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace service::http {

// How one protocol reads a request's body and runs its blocking work. Each
// completion is called exactly once, at once or later.
class RequestIo {
 public:
  using BodyDone = std::function<void(std::optional<std::string> body)>;
  using ReplyDone = std::function<void(Response response)>;

  // The body the route asked for, `length` bytes as declared; nothing when
  // it could not be read.
  virtual void read_body(std::size_t length, BodyDone done) = 0;
  virtual void run_blocking(BlockingWork work, ReplyDone done) = 0;

 protected:
  ~RequestIo() = default;
};

// Takes a request from the route filter's verdict on its head to its reply:
// reads the body if the route asked for it, runs blocking work, and hands
// the reply to `reply`. `io` must last until then. Both protocols, and the
// route tests, come this way.
void resolve_request(HeadVerdict verdict, RequestIo& io, RequestIo::ReplyDone reply);

}  // namespace service::http
