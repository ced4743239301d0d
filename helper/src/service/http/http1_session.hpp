#pragma once

#include "service/http/request_outcome.hpp"
#include "service/http/session_context.hpp"
#include "service/http/tracker.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace service::http {

// One HTTP/1.1 connection with keep-alive: read a head, let the handler
// judge it, read or drop the body, answer, and go on while the connection
// may be kept. A request whose whole head has arrived and that has no body
// is answered from callbacks: at once when the reply is ready from the
// head, else when the blocking pool hands it back. Only a request that must
// wait for its head or its body, a reply the socket does not take at once
// and a reply that ends the connection go on in a coroutine. An idle
// connection waits with a plain callback and holds no buffer. It runs on its
// socket's loop only.
class Http1Session final : public Endpoint,
                           public RequestIo,
                           public std::enable_shared_from_this<Http1Session> {
 public:
  // `received` holds the bytes already read.
  Http1Session(Socket socket, SessionContext context, Tracker::Slot slot,
               boost::beast::flat_buffer received);

  void start();
  // An idle connection closes at once, a busy one after its reply.
  void shut_down() override;

 private:
  using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

  void wait_for_request();
  // Answers what the buffer holds for as long as it can at once, then
  // waits for the next request or hands on to a coroutine.
  void serve();
  // Sends a reply without waiting when it can; false when the connection
  // ended or a coroutine took the rest over.
  bool reply_at_once(Response response);
  // A new parser for the next head, with the session's limits.
  void start_head();
  void go_on_waiting(std::optional<HeadVerdict> judged);
  // Runs `work` on the socket's loop; the connection closes if it throws.
  void run_coroutine(Awaitable<void> work);
  // The coroutine's part: the request whose head was judged as `judged`,
  // or the next one, and every request after it in the buffer.
  Awaitable<void> serve_while_busy(std::optional<HeadVerdict> judged);
  // The rest of a reply the socket did not take at once, then on.
  Awaitable<void> finish_reply(std::size_t written);
  // False once the connection has ended or must end.
  Awaitable<bool> serve_one();
  Awaitable<bool> answer(HeadVerdict verdict);
  // The head the parser holds, as the handler sees it, and its verdict.
  HeadVerdict judge_head();
  bool must_close(const Response& response) const;
  // The request's way from the verdict on its head to its reply.
  Awaitable<Response> resolve(HeadVerdict verdict);
  void read_body(std::size_t length, BodyDone done) override;
  void run_blocking(BlockingWork work, ReplyDone done) override;
  Awaitable<std::optional<std::string>> read_requested_body(std::size_t length);
  Awaitable<bool> discard_body();
  void stage_reply(Response response, bool must_close);
  std::array<boost::asio::const_buffer, 2> staged_from(std::size_t written) const;
  // Sends one reply; false when the connection is gone or has been closed after it.
  Awaitable<bool> send(Response response, bool must_close);
  // After a request: false (and closed) when the connection ends.
  bool finish_request(bool kept);
  Awaitable<void> linger();
  void close();

  Socket socket_;
  SessionContext context_;
  Tracker::Slot slot_;
  boost::beast::flat_buffer buffer_;
  // Only while a request is being read and answered.
  std::unique_ptr<HeadParser> parser_;
  // What the parser said of a head read at once, for the coroutine to answer.
  boost::system::error_code head_failure_;
  RequestHead head_;
  // The reply being written: its head's text, its body, and whether the
  // connection closes after it.
  std::string reply_head_;
  std::string reply_body_;
  bool reply_closes_ = false;
  // The request being served: its framing, and what became of its body.
  bool keep_alive_ = false;
  bool head_request_ = false;
  bool too_long_to_discard_ = false;
  bool has_body_ = false;
  bool expects_continue_ = false;
  bool body_pending_ = false;
  bool framing_lost_ = false;
  bool idle_ = true;
  bool shutting_down_ = false;
};

}  // namespace service::http
