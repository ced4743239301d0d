#pragma once

#include "service/http/http2_frame_scanner.hpp"
#include "service/http/http2_stream_history.hpp"
#include "service/http/message.hpp"
#include "service/http/nghttp2_memory.hpp"
#include "service/http/request_outcome.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct nghttp2_session;

namespace service::http {

// The HTTP/2 side of one connection, without its socket: the bytes the
// client sent go in, the bytes to send come out, requests go to the handler
// and their replies come back. nghttp2 is the state machine; this adds the
// helper's own request rules and what bounds a client.
//
// What a client can make it hold is bounded: at most MAX_CONCURRENT_STREAMS
// open streams, MAX_HEADER_BYTES of headers each, no streams kept once
// closed, and new requests held, not judged, while MAX_UNSENT_BODY_BYTES
// of replies wait for the client.
class Http2Protocol {
 public:
  static constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;
  static constexpr std::size_t MAX_UNSENT_BODY_BYTES = 1024 * 1024;
  // Body bytes kept for a request that waits for its turn; past them (no
  // route takes such a body) they are dropped, and the stream is reset if a
  // route asks for them.
  static constexpr std::size_t MAX_HELD_BODY_BYTES = 8 * 1024;

  // Runs blocking work and later, never from within this call, hands its
  // reply to `done`.
  using BlockingHandOff = std::function<void(BlockingWork work, RequestIo::ReplyDone done)>;

  Http2Protocol(const RequestHandler& handler, BlockingHandOff hand_off);
  ~Http2Protocol();
  Http2Protocol(const Http2Protocol&) = delete;
  Http2Protocol& operator=(const Http2Protocol&) = delete;

  // Takes bytes the client sent. After a protocol error the session has
  // failed: what it queued (a GOAWAY) is still to be sent, nothing read.
  void on_read(std::span<const std::uint8_t> bytes);
  // Appends what is ready to send to `into` until it holds `limit` bytes or
  // nothing more is ready.
  void take_output(std::string& into, std::size_t limit);
  // GOAWAY: no new streams; finished once the open ones are done.
  void shut_down();

  bool failed() const { return failed_; }
  bool wants_read() const;
  // Nothing more to read or to send: the connection can close.
  bool finished() const;
  // Reply bytes that wait for the client, in its flow-control window or
  // not yet taken out.
  std::size_t unsent_body_bytes() const { return unsent_body_bytes_; }
  // Between requests: nghttp2's idle pages may be given back.
  void release_idle_memory();

  struct Stream;

 private:
  friend struct Http2Callbacks;

  void feed(std::span<const std::uint8_t> bytes);
  void judge_frame_on_stream(bool headers, std::uint32_t id);
  void on_request_head(Stream& stream);
  // Hands a request head to the handler and the way to its reply.
  void judge(Stream& stream);
  // Judges held requests, oldest first, while replies fit the budget; true
  // if any was.
  bool resume_held();
  void on_request_end(Stream& stream);
  // Sends the reply, unless the client has reset the stream meanwhile.
  void respond(std::int32_t stream_id, Response response);
  void refuse(std::int32_t stream_id, std::uint32_t error_code);

  struct SessionDeleter {
    void operator()(nghttp2_session* session) const;
  };

  const RequestHandler& handler_;
  BlockingHandOff hand_off_;
  // Declared before the session, which gives its memory back to it.
  Nghttp2Memory memory_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::list<Stream> streams_;
  FrameScanner scanner_;
  StreamHistory history_;
  // Oldest first; a vector, unlike a deque, costs an idle connection nothing.
  std::vector<std::int32_t> held_;
  std::size_t unsent_body_bytes_ = 0;
  bool failed_ = false;
};

}  // namespace service::http
