#include "service/http/http2_session.hpp"

#include "service/http/brief_work_batches.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <span>

namespace service::http {

namespace asio = boost::asio;

namespace {

// What one pass of the write loop gathers before writing it.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Every session on a loop reads into this and hands the bytes on at once,
// so no connection holds a read buffer of its own.
std::array<std::uint8_t, 16384>& read_buffer() {
  static thread_local std::array<std::uint8_t, 16384> bytes;
  return bytes;
}

std::string& write_buffer() {
  static thread_local std::string bytes;
  return bytes;
}

}  // namespace

Http2Session::Http2Session(Socket socket, SessionContext context, Tracker::Slot slot)
    : socket_(std::move(socket)),
      context_(std::move(context)),
      slot_(std::move(slot)),
      protocol_(context_.handler, [this](BlockingWork work, RequestIo::ReplyDone done) {
        run_blocking(std::move(work), std::move(done));
      }) {}

void Http2Session::start(std::string_view received) {
  const bool stopping = slot_.serve_by(weak_from_this());
  protocol_.on_read(
      std::span(reinterpret_cast<const std::uint8_t*>(received.data()), received.size()));
  if (stopping)
    protocol_.shut_down();
  pump();
}

void Http2Session::shut_down() {
  if (closed())
    return;
  protocol_.shut_down();
  pump();
}

void Http2Session::run_blocking(BlockingWork work, RequestIo::ReplyDone done) {
  run_on_pool(static_cast<asio::io_context&>(socket_.get_executor().context()), context_.pool,
              std::move(work), context_.drain->hold(),
              [self = shared_from_this(), done = std::move(done)](Response response) {
                if (self->closed())
                  return;
                done(std::move(response));
                self->pump();
              });
}

void Http2Session::pump() {
  write_ready();
  if (!protocol_.failed())
    read_available();
  if (closed() || write_blocked() || !unwritten_.empty())
    return;
  if (protocol_.finished()) {
    close();
    return;
  }
  protocol_.release_idle_memory();
}

void Http2Session::write_ready() {
  if (closed() || write_blocked())
    return;
  // What the socket did not take last time goes first.
  if (!unwritten_.empty()) {
    std::string left = std::move(unwritten_);
    unwritten_.clear();
    if (!write_out(left))
      return;
  }
  // Gathered in the loop's own buffer: a session keeps bytes of its own only
  // while its client does not take them.
  auto& gathered = write_buffer();
  for (;;) {
    gathered.clear();
    protocol_.take_output(gathered, kWriteChunk);
    if (gathered.empty())
      return;
    if (!write_out(gathered))
      return;
  }
}

bool Http2Session::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    boost::system::error_code failure;
    const std::size_t written = socket_.write_some(asio::buffer(bytes), failure);
    if (failure == asio::error::would_block) {
      // The client does not take what it is sent: wait, and read nothing
      // more from it meanwhile.
      unwritten_.assign(bytes);
      waiting_ = waiting_ == Waiting::Read ? Waiting::ReadAndWrite : Waiting::Write;
      socket_.async_wait(
          Socket::wait_write, [self = shared_from_this()](boost::system::error_code waited) {
            if (self->closed())
              return;
            self->waiting_ =
                self->waiting_ == Waiting::ReadAndWrite ? Waiting::Read : Waiting::Nothing;
            if (waited) {
              self->close();
              return;
            }
            self->pump();
          });
      return false;
    }
    if (failure) {
      close();
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

void Http2Session::read_available() {
  while (!closed() && !reading() && !write_blocked() && protocol_.wants_read()) {
    if (!socket_may_hold_more_) {
      post_idle_read();
      return;
    }
    auto& buffer = read_buffer();
    boost::system::error_code failure;
    const std::size_t count = socket_.read_some(asio::buffer(buffer), failure);
    if (failure == asio::error::would_block) {
      socket_may_hold_more_ = false;
      continue;
    }
    if (failure) {
      // The client has gone; what it asked for is not sent.
      close();
      return;
    }
    protocol_.on_read(std::span(buffer.data(), count));
    socket_may_hold_more_ = count == buffer.size();
    write_ready();
  }
}

// A read, not a readiness wait: Asio tries it at once and then waits without
// re-arming the descriptor.
void Http2Session::post_idle_read() {
  waiting_ = waiting_ == Waiting::Write ? Waiting::ReadAndWrite : Waiting::Read;
  socket_.async_read_some(
      asio::buffer(idle_read_),
      [self = shared_from_this()](boost::system::error_code failure, std::size_t count) {
        if (self->closed())
          return;
        self->waiting_ =
            self->waiting_ == Waiting::ReadAndWrite ? Waiting::Write : Waiting::Nothing;
        if (failure) {
          self->close();
          return;
        }
        self->protocol_.on_read(std::span(self->idle_read_.data(), count));
        // Filled up: there may be more, read at once.
        self->socket_may_hold_more_ = count == self->idle_read_.size();
        self->pump();
      });
}

void Http2Session::close() {
  if (closed())
    return;
  waiting_ = Waiting::Closed;
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace service::http
