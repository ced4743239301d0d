#pragma once

#include "service/http/http2_protocol.hpp"
#include "service/http/session_context.hpp"
#include "service/http/tracker.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace service::http {

// The socket of one cleartext HTTP/2 connection: it feeds what it reads to
// the protocol object and writes what that produces, all on the socket's
// loop. Back-pressure: nothing is read while the client does not take what
// is written to it.
class Http2Session : public Endpoint, public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(Socket socket, SessionContext context, Tracker::Slot slot);
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Takes the bytes already read and starts serving, until the protocol
  // wants neither to read nor to write, or the connection has gone.
  void start(std::string_view received);
  // GOAWAY: take no new streams, close once the open ones are done.
  void shut_down() override;

 private:
  // What the connection waits for. A write can block while a read is
  // already posted; nothing more is read while a write waits.
  enum class Waiting : std::uint8_t { Nothing, Read, Write, ReadAndWrite, Closed };

  // Writes what is ready as far as the socket takes it, reads while the
  // client keeps up, and closes once the protocol is done.
  void pump();
  void write_ready();
  // Writes `bytes` as far as the socket takes them; false when the rest
  // waits in `unwritten_` for the socket, or the connection has closed.
  bool write_out(std::string_view bytes);
  void read_available();
  void post_idle_read();
  void run_blocking(BlockingWork work, RequestIo::ReplyDone done);
  void close();

  bool reading() const { return waiting_ == Waiting::Read || waiting_ == Waiting::ReadAndWrite; }
  bool write_blocked() const {
    return waiting_ == Waiting::Write || waiting_ == Waiting::ReadAndWrite;
  }
  bool closed() const { return waiting_ == Waiting::Closed; }

  Socket socket_;
  SessionContext context_;
  Tracker::Slot slot_;
  Http2Protocol protocol_;
  Waiting waiting_ = Waiting::Nothing;
  // Bytes may still wait in the socket: read on before waiting again.
  bool socket_may_hold_more_ = true;
  // Produced and not yet taken by the socket.
  std::string unwritten_;
  // What an idle connection reads into; a small request fits whole.
  std::array<std::uint8_t, 256> idle_read_;
};

}  // namespace service::http
