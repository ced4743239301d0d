#include "service/http/http1_session.hpp"

#include "service/http/brief_work_batches.hpp"
#include "service/http/outgoing_reply.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <utility>

namespace service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace h1 = boost::beast::http;

namespace {

// What an idle connection keeps to read its next request into; a longer one
// is read on as usual.
constexpr std::size_t kIdleRead = 512;

// Framing that cannot be trusted is never guessed at: a Transfer-Encoding
// other than the single coding "chunked", or one beside a Content-Length.
bool framing_is_trustworthy(const RequestHead& head) {
  const auto codings = head.values("transfer-encoding");
  if (codings.empty())
    return true;
  if (codings.size() != 1 ||
      !equals_ignoring_ascii_case(trim_optional_whitespace(codings[0]), "chunked")) {
    return false;
  }
  return head.values("content-length").empty();
}

// What the parser cannot read at all, or will not hold, is answered with an
// empty reply and the connection closes.
Response framing_refusal(unsigned status) {
  Response response;
  response.status = status;
  response.close_connection = true;
  return response;
}

bool is_parse_error(const boost::system::error_code& failure) {
  return &failure.category() == &h1::make_error_code(h1::error::need_more).category() &&
         failure != h1::error::end_of_stream && failure != h1::error::partial_message;
}

// Body bytes nobody asked for land here and are forgotten.
asio::mutable_buffer scratch() {
  static thread_local std::array<char, 4096> bytes;
  return asio::buffer(bytes);
}

}  // namespace

Http1Session::Http1Session(Socket socket, SessionContext context, Tracker::Slot slot,
                           beast::flat_buffer received)
    : socket_(std::move(socket)),
      context_(std::move(context)),
      slot_(std::move(slot)),
      buffer_(std::move(received)) {}

void Http1Session::start() {
  if (slot_.serve_by(weak_from_this()))
    shut_down();
  if (shutting_down_)
    return;
  if (buffer_.size() > 0) {
    serve();
  } else {
    wait_for_request();
  }
}

void Http1Session::shut_down() {
  shutting_down_ = true;
  if (idle_)
    close();
}

void Http1Session::close() {
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// A read, not a readiness wait: Asio tries it at once and then waits
// without re-arming the descriptor.
void Http1Session::wait_for_request() {
  idle_ = true;
  if (buffer_.capacity() > kIdleRead)
    buffer_.shrink_to_fit();
  socket_.async_read_some(
      buffer_.prepare(kIdleRead),
      [self = shared_from_this()](boost::system::error_code failure, std::size_t count) {
        if (failure || count == 0 || self->shutting_down_) {
          self->close();
          return;
        }
        self->buffer_.commit(count);
        self->serve();
      });
}

void Http1Session::serve() {
  while (buffer_.size() > 0) {
    start_head();
    boost::system::error_code failure;
    buffer_.consume(parser_->put(buffer_.data(), failure));
    if (failure == h1::error::need_more)
      failure = {};
    if (failure || !parser_->is_header_done()) {
      head_failure_ = failure;
      go_on_waiting(std::nullopt);
      return;
    }
    idle_ = false;
    HeadVerdict judged = judge_head();
    if (body_pending_) {
      go_on_waiting(std::move(judged));
      return;
    }
    if (auto* ready = std::get_if<Response>(&judged)) {
      if (!reply_at_once(std::move(*ready)))
        return;
      continue;
    }
    if (auto* work = std::get_if<BlockingWork>(&judged)) {
      run_blocking(std::move(*work), [self = shared_from_this()](Response response) {
        if (self->reply_at_once(std::move(response)))
          self->serve();
      });
      return;
    }
    go_on_waiting(std::move(judged));
    return;
  }
  wait_for_request();
}

void Http1Session::start_head() {
  parser_ = std::make_unique<HeadParser>();
  // The route filter decides about body sizes, also for large declared ones.
  parser_->body_limit(boost::none);
  parser_->header_limit(MAX_HEADER_BYTES);
}

void Http1Session::go_on_waiting(std::optional<HeadVerdict> judged) {
  run_coroutine(serve_while_busy(std::move(judged)));
}

void Http1Session::run_coroutine(Awaitable<void> work) {
  asio::co_spawn(socket_.get_executor(), std::move(work),
                 [self = shared_from_this()](std::exception_ptr thrown) {
                   if (thrown)
                     self->close();
                 });
}

bool Http1Session::reply_at_once(Response response) {
  // A reply that ends the connection lingers: the coroutine's part.
  if (must_close(response)) {
    go_on_waiting(HeadVerdict(std::move(response)));
    return false;
  }
  stage_reply(std::move(response), false);
  // The socket is non-blocking (the sniffer made it so): what it does not
  // take now is written by an asynchronous write.
  const auto pieces = staged_from(0);
  boost::system::error_code failure;
  const std::size_t written = socket_.write_some(pieces, failure);
  if (failure && failure != asio::error::would_block) {
    close();
    return false;
  }
  if (written < asio::buffer_size(pieces)) {
    run_coroutine(finish_reply(written));
    return false;
  }
  return finish_request(true);
}

bool Http1Session::finish_request(bool kept) {
  // The request's fields are not kept while the connection waits.
  parser_.reset();
  reply_body_ = {};
  idle_ = true;
  if (!kept || shutting_down_) {
    close();
    return false;
  }
  return true;
}

Awaitable<void> Http1Session::serve_while_busy(std::optional<HeadVerdict> judged) {
  for (;;) {
    // GCC 12 miscompiles co_await inside || and &&: one await per statement.
    bool kept = false;
    if (judged) {
      kept = co_await answer(std::move(*judged));
      judged.reset();
    } else {
      kept = co_await serve_one();
    }
    if (!finish_request(kept))
      co_return;
    if (buffer_.size() == 0)
      break;
  }
  wait_for_request();
}

Awaitable<void> Http1Session::finish_reply(std::size_t written) {
  auto [failure, count] = co_await asio::async_write(socket_, staged_from(written));
  if (failure) {
    close();
    co_return;
  }
  if (!finish_request(true))
    co_return;
  if (buffer_.size() > 0) {
    co_await serve_while_busy(std::nullopt);
    co_return;
  }
  wait_for_request();
}

Awaitable<bool> Http1Session::serve_one() {
  // A head begun in the buffer is read on with the parser that began it.
  if (!parser_)
    start_head();
  auto failure = std::exchange(head_failure_, {});
  if (!failure && !parser_->is_header_done()) {
    auto [read_failure, count] = co_await h1::async_read_header(socket_, buffer_, *parser_);
    failure = read_failure;
  }
  idle_ = false;
  if (failure) {
    head_request_ = false;
    if (failure == h1::error::header_limit) {
      co_await send(framing_refusal(431), true);
    } else if (is_parse_error(failure)) {
      co_await send(framing_refusal(400), true);
    }
    co_return false;
  }
  const bool answered = co_await answer(judge_head());
  co_return answered;
}

HeadVerdict Http1Session::judge_head() {
  auto& request = parser_->get();
  head_.method = request.method_string();
  head_.target = request.target();
  head_.headers.clear();
  for (const auto& field : request)
    head_.headers.push_back({field.name_string(), field.value()});
  keep_alive_ = request.keep_alive();
  const auto expect = head_.first("expect");
  expects_continue_ =
      request.version() == 11 && expect && equals_ignoring_ascii_case(*expect, "100-continue");
  head_request_ = head_.method == "HEAD";
  has_body_ = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  // The discard bound holds for a declared length too: such a body is known
  // to be too long before a byte of it is read, so the reply ends the
  // connection instead (a chunked body meets the bound as it is read).
  too_long_to_discard_ = parser_->content_length().value_or(0) > MAX_DISCARDED_BODY;
  body_pending_ = has_body_;
  framing_lost_ = false;
  if (!framing_is_trustworthy(head_))
    return framing_refusal(400);
  return context_.handler.on_head(head_);
}

// A client told no before it sent its body may send that body or not: the
// connection cannot be trusted to be in step after that.
bool Http1Session::must_close(const Response& response) const {
  return response.close_connection || !keep_alive_ || shutting_down_ || framing_lost_ ||
         (body_pending_ && (expects_continue_ || too_long_to_discard_));
}

Awaitable<bool> Http1Session::answer(HeadVerdict verdict) {
  Response response;
  // Ready from the head (refusals, /logs): nothing to wait for, so no
  // waiting is set up.
  if (auto* ready = std::get_if<Response>(&verdict)) {
    response = std::move(*ready);
  } else {
    response = co_await resolve(std::move(verdict));
  }
  const bool closing = must_close(response);
  const bool sent = co_await send(std::move(response), closing);
  if (!sent)
    co_return false;
  if (body_pending_) {
    // Between requests again: a stop closes the connection rather than wait
    // for a body that may never come.
    idle_ = true;
    if (shutting_down_)
      co_return false;
    const bool discarded = co_await discard_body();
    co_return discarded;
  }
  co_return true;
}

Awaitable<Response> Http1Session::resolve(HeadVerdict verdict) {
  asio::use_awaitable_t<Executor> token;
  return asio::async_initiate<asio::use_awaitable_t<Executor>, void(Response)>(
      [this](auto handler, HeadVerdict judged) {
        // Kept where a copyable callback can reach it.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        resolve_request(std::move(judged), *this, [waiting](Response response) {
          std::move (*waiting)(std::move(response));
        });
      },
      token, std::move(verdict));
}

void Http1Session::read_body(std::size_t length, BodyDone done) {
  if (!has_body_) {
    done(std::string());
    return;
  }
  asio::co_spawn(socket_.get_executor(), read_requested_body(length),
                 [done = std::move(done)](std::exception_ptr, std::optional<std::string> body) {
                   done(std::move(body));
                 });
}

void Http1Session::run_blocking(BlockingWork work, ReplyDone done) {
  run_on_pool(static_cast<asio::io_context&>(socket_.get_executor().context()), context_.pool,
              std::move(work), context_.drain->hold(), std::move(done));
}

Awaitable<std::optional<std::string>> Http1Session::read_requested_body(std::size_t length) {
  body_pending_ = false;
  framing_lost_ = true;
  // A client that waits for leave to send its body gets it now.
  if (expects_continue_) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [refused, written] = co_await asio::async_write(socket_, asio::buffer(kContinue));
    if (refused)
      co_return std::nullopt;
  }
  h1::request_parser<h1::string_body> parser(std::move(*parser_));
  parser.body_limit(length);
  auto [failure, count] = co_await h1::async_read(socket_, buffer_, parser);
  if (failure)
    co_return std::nullopt;
  framing_lost_ = false;
  co_return std::move(parser.get().body());
}

// Body bytes are never parsed as a request: they are read and dropped.
Awaitable<bool> Http1Session::discard_body() {
  h1::request_parser<h1::buffer_body> parser(std::move(*parser_));
  parser.body_limit(MAX_DISCARDED_BODY);
  while (!parser.is_done()) {
    const auto room = scratch();
    parser.get().body().data = room.data();
    parser.get().body().size = room.size();
    auto [failure, count] = co_await h1::async_read(socket_, buffer_, parser);
    if (failure && failure != h1::error::need_buffer)
      co_return false;
  }
  co_return true;
}

void Http1Session::stage_reply(Response response, bool must_close) {
  OutgoingReply reply = prepare_http1_reply(std::move(response), head_request_, must_close);
  reply_body_ = std::move(reply.body);
  reply_closes_ = reply.close_after;
  // Sized once and copied into: a reply head is written for every request.
  std::array<char, 8> status_digits{};
  const auto [status_end, ignored] = std::to_chars(
      status_digits.data(), status_digits.data() + status_digits.size(), reply.status);
  const std::string_view status(status_digits.data(), status_end);
  const std::string_view reason = h1::obsolete_reason(h1::int_to_status(reply.status));
  constexpr std::string_view kVersion = "HTTP/1.1 ", kSeparator = ": ", kEnd = "\r\n";
  std::size_t size = kVersion.size() + status.size() + 1 + reason.size() + 2 * kEnd.size();
  for (const auto& header : reply.headers)
    size += header.name.size() + kSeparator.size() + header.value.size() + kEnd.size();
  reply_head_.resize(size);
  char* out = reply_head_.data();
  const auto put = [&out](std::string_view piece) {
    out = std::copy(piece.begin(), piece.end(), out);
  };
  put(kVersion);
  put(status);
  put(" ");
  put(reason);
  put(kEnd);
  for (const auto& header : reply.headers) {
    put(header.name);
    put(kSeparator);
    put(header.value);
    put(kEnd);
  }
  put(kEnd);
}

// The staged reply's bytes from `written` on.
std::array<asio::const_buffer, 2> Http1Session::staged_from(std::size_t written) const {
  const std::size_t in_head = std::min(written, reply_head_.size());
  return {asio::buffer(reply_head_) + in_head, asio::buffer(reply_body_) + (written - in_head)};
}

Awaitable<bool> Http1Session::send(Response response, bool must_close) {
  stage_reply(std::move(response), must_close);
  auto [failure, written] = co_await asio::async_write(socket_, staged_from(0));
  if (failure) {
    close();
    co_return false;
  }
  if (reply_closes_) {
    co_await linger();
    co_return false;
  }
  co_return true;
}

// A lingering close. The client may still be sending (a body nobody read)
// when its reply says the connection closes: closed at once, the connection
// would be reset under the reply, and many clients then report their failed
// write instead of the reply. So the sending side is shut down, and what
// still comes is read and dropped until the client closes or the discard
// bound is reached. It waits as an idle connection does: a stop closes it.
Awaitable<void> Http1Session::linger() {
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  idle_ = true;
  std::size_t dropped = buffer_.size();
  buffer_.consume(buffer_.size());
  while (dropped <= MAX_DISCARDED_BODY && !shutting_down_) {
    auto [failure, count] = co_await socket_.async_read_some(scratch());
    if (failure || count == 0)
      break;
    dropped += count;
  }
  close();
}

}  // namespace service::http
