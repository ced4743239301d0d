#pragma once

// The pieces of the HTTP/2 protocol object that its nghttp2 callbacks share
// with it; nothing outside the two files uses them.
#include "service/http/http2_protocol.hpp"

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::http {

struct Http2Protocol::Stream final : RequestIo {
  // Where a field lies in `fields`.
  struct Span {
    std::uint32_t name_at, name_length, value_at, value_length;
  };

  Http2Protocol* owner = nullptr;
  std::int32_t id = 0;
  std::list<Stream>::iterator self;

  // The request's fields as they arrive, in one block; viewed once complete.
  std::string fields;
  std::vector<Span> headers;
  std::optional<Span> method;
  std::optional<Span> path;
  bool has_scheme = false;
  bool saw_regular_header = false;
  bool malformed = false;
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool head_request = false;

  // A single Content-Length of digits, which the DATA must add up to
  // whatever the route makes of the request.
  std::optional<std::uint64_t> declared_length;
  bool saw_content_length = false;
  std::uint64_t data_received = 0;
  bool bad_trailers = false;
  bool reset = false;  // by us
  bool held = false;   // waits for its turn to be judged
  bool ended = false;  // the client has sent END_STREAM

  bool reading_body = false;
  std::size_t body_length = 0;
  BodyDone body_read;
  std::string body;
  bool body_overflow = false;

  std::string response_body;
  std::size_t response_sent = 0;

  std::string_view name(const Span& span) const {
    return std::string_view(fields).substr(span.name_at, span.name_length);
  }
  std::string_view value(const Span& span) const {
    return std::string_view(fields).substr(span.value_at, span.value_length);
  }
  Span store(std::string_view key, std::string_view text) {
    Span span{static_cast<std::uint32_t>(fields.size()), static_cast<std::uint32_t>(key.size()),
              static_cast<std::uint32_t>(fields.size() + key.size()),
              static_cast<std::uint32_t>(text.size())};
    fields.append(key);
    fields.append(text);
    return span;
  }
  // The body arrives with the stream's DATA frames.
  void read_body(std::size_t length, BodyDone done) override {
    reading_body = true;
    body_length = length;
    body_read = std::move(done);
  }
  void run_blocking(BlockingWork work, ReplyDone done) override {
    owner->hand_off_(std::move(work), std::move(done));
  }

  void forget_fields() {
    std::string().swap(fields);
    std::vector<Span>().swap(headers);
  }
};

// The nghttp2 callbacks; `user_data` is the protocol object.
struct Http2Callbacks {
  // A table with every callback the protocol object uses.
  static nghttp2_session_callbacks* make_table();
  static Http2Protocol::Stream* stream(nghttp2_session* session, std::int32_t id);
  static ssize_t send_reply_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                 std::size_t length, std::uint32_t* data_flags,
                                 nghttp2_data_source* source, void* user_data);

 private:
  static Http2Protocol& self(void* user_data) { return *static_cast<Http2Protocol*>(user_data); }
  static bool is_request(const nghttp2_frame* frame);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data);
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t length, void* user_data);
  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t,
                             void* user_data);
};

}  // namespace service::http
