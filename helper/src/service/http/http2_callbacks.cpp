/*
 * Connects an nghttp2 server session to Http2Protocol by way of nghttp2's callbacks. A request's
 * HEADERS creates a Stream in the owner's streams_ list and attaches it to the nghttp2 stream.
 * Each field is then checked and stored, and whole frames hand the request head and its end to the
 * owner. DATA chunks are counted and kept as the stream's state allows, and closing a stream
 * removes its Stream and its share of the reply budget. Reply bodies are copied out on demand and
 * lower unsent_body_bytes_ as they go.
 */
#include "service/http/http2_stream.hpp"

#include "service/http/outgoing_reply.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

namespace service::http {

// Null for streams that never got a Stream, such as non-request HEADERS, or after on_stream_close
// has cleared the user data.
Http2Protocol::Stream* Http2Callbacks::stream(nghttp2_session* session, std::int32_t id) {
  return static_cast<Http2Protocol::Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

bool Http2Callbacks::is_request(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

int Http2Callbacks::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  // nghttp2's own resets (streams over the limit) too.
  if (frame->hd.type == NGHTTP2_RST_STREAM)
    self(user_data).history_.reset_by_us(static_cast<std::uint32_t>(frame->hd.stream_id));
  return 0;
}

int Http2Callbacks::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                     void* user_data) {
  if (!is_request(frame))
    return 0;
  auto& streams = self(user_data).streams_;
  // std::list keeps each Stream at one address while others come and go, so the pointer handed to
  // nghttp2 stays valid; the stored iterator lets on_stream_close erase it directly.
  auto& opened = streams.emplace_front();
  opened.self = streams.begin();
  opened.owner = &self(user_data);
  opened.id = frame->hd.stream_id;
  nghttp2_session_set_stream_user_data(session, opened.id, &opened);
  return 0;
}

int Http2Callbacks::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                              const std::uint8_t* name, std::size_t name_length,
                              const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                              void*) {
  auto* request = stream(session, frame->hd.stream_id);
  if (request == nullptr)
    return 0;
  if (!is_request(frame)) {
    // Trailers are not kept; they may not carry pseudo-headers.
    if (name_length > 0 && name[0] == ':')
      request->bad_trailers = true;
    return 0;
  }
  if (request->too_large)
    return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: a one-byte reference
  // to a long table entry costs what the entry costs.
  request->header_bytes += name_length + value_length + 32;
  if (request->header_bytes > MAX_HEADER_BYTES) {
    request->too_large = true;
    // Fields already stored are dropped, and later ones are skipped above; on_request_head then
    // answers 431.
    request->forget_fields();
    return 0;
  }
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const std::string_view text(reinterpret_cast<const char*>(value), value_length);
  if (!key.empty() && key.front() == ':') {
    // Pseudo-headers come first, once each, and only the request's own.
    if (request->saw_regular_header)
      request->malformed = true;
    // Only :authority may be empty. A second :method, :path or :scheme, or any other
    // pseudo-header, falls to the last branch and is malformed; :authority is accepted any number
    // of times and not kept.
    if (text.empty() && key != ":authority") {
      request->malformed = true;
    } else if (key == ":method" && !request->method) {
      request->method = request->store({}, text);
    } else if (key == ":path" && !request->path) {
      request->path = request->store({}, text);
    } else if (key == ":scheme" && !request->has_scheme) {
      request->has_scheme = true;
    } else if (key != ":authority") {
      request->malformed = true;
    }
    return 0;
  }
  request->saw_regular_header = true;
  const bool lower_case =
      std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!lower_case || is_connection_specific(key) ||
      (key == "te" && !equals_ignoring_ascii_case(text, "trailers"))) {
    request->malformed = true;
  }
  if (key == "content-length") {
    std::uint64_t length = 0;
    // For example, "12" declares 12. "12a" stops before the 'a', and "" fails, so neither is
    // counted. A second field resets the value to nothing, even when it repeats the first.
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), length);
    const bool digits = failure == std::errc() && end == text.data() + text.size();
    // Two of them, or one the route filter will refuse: not counted.
    request->declared_length = digits && !request->saw_content_length
                                   ? std::optional<std::uint64_t>(length)
                                   : std::nullopt;
    request->saw_content_length = true;
  }
  // Content-Length is also kept among the fields the route filter sees.
  request->headers.push_back(request->store(key, text));
  return 0;
}

int Http2Callbacks::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame,
                                  void* user_data) {
  auto* request = stream(session, frame->hd.stream_id);
  if (request == nullptr)
    return 0;
  auto& owner = self(user_data);
  const bool headers = frame->hd.type == NGHTTP2_HEADERS;
  const bool ends_stream = (headers || frame->hd.type == NGHTTP2_DATA) &&
                           (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  const bool trailers = headers && !is_request(frame);
  // Trailers end the request and carry no pseudo-header; the DATA adds up
  // to the Content-Length.
  if ((trailers && (!ends_stream || request->bad_trailers)) ||
      (ends_stream && request->declared_length &&
       *request->declared_length != request->data_received)) {
    // refuse only queues RST_STREAM; returning here keeps the head and end from reaching the
    // owner.
    owner.refuse(request->id, NGHTTP2_PROTOCOL_ERROR);
    return 0;
  }
  // A HEADERS frame with END_STREAM passes both steps in one call, the head first, so
  // on_request_end finds the stream judged or held.
  if (is_request(frame))
    owner.on_request_head(*request);
  // For a held stream, on_request_end only marks it ended; resume_held calls it again once the
  // stream is judged.
  if (ends_stream && !request->reset)
    owner.on_request_end(*request);
  return 0;
}

int Http2Callbacks::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t length, void* user_data) {
  auto* request = stream(session, stream_id);
  if (request == nullptr || request->reset)
    return 0;
  // Counted even when the body is dropped, so the Content-Length checks hold for every request.
  request->data_received += length;
  // Declared 5: chunks of 3 then 4 reach 7, and the stream is reset on the second.
  if (request->declared_length && request->data_received > *request->declared_length) {
    self(user_data).refuse(stream_id, NGHTTP2_PROTOCOL_ERROR);
    return 0;
  }
  if (request->held) {
    // Kept for when it is judged, if a route may want it.
    if (request->body.size() + length <= Http2Protocol::MAX_HELD_BODY_BYTES)
      request->body.append(reinterpret_cast<const char*>(data), length);
    else
      request->body_overflow = true;
    return 0;
  }
  if (!request->reading_body)
    return 0;  // unwanted bodies are dropped
  // body_length is the size a route asked for; overflow makes on_request_end reset the stream.
  if (request->body.size() + length > request->body_length) {
    request->body_overflow = true;
  } else {
    request->body.append(reinterpret_cast<const char*>(data), length);
  }
  return 0;
}

int Http2Callbacks::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t,
                                    void* user_data) {
  auto* closed = stream(session, stream_id);
  if (closed == nullptr)
    return 0;
  auto& owner = self(user_data);
  // Reply bytes never sent leave the budget here, so held requests can resume after a client
  // resets. This runs before the erase, since closed points into the list.
  owner.unsent_body_bytes_ -= closed->response_body.size() - closed->response_sent;
  // Cleared before the erase, so later look-ups by ID return null instead of a freed Stream.
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  owner.streams_.erase(closed->self);
  return 0;
}

ssize_t Http2Callbacks::send_reply_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                        std::size_t length, std::uint32_t* data_flags,
                                        nghttp2_data_source* source, void* user_data) {
  auto* response = static_cast<Http2Protocol::Stream*>(source->ptr);
  const std::size_t left = response->response_body.size() - response->response_sent;
  // Body of 100000 bytes with room for 16384: 16384 are copied and 83616 stay for later calls.
  // respond installs no provider for an empty body, so EOF is set only after real bytes.
  const std::size_t count = std::min(left, length);
  std::memcpy(buffer, response->response_body.data() + response->response_sent, count);
  response->response_sent += count;
  self(user_data).unsent_body_bytes_ -= count;
  if (response->response_sent == response->response_body.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(count);
}

nghttp2_session_callbacks* Http2Callbacks::make_table() {
  nghttp2_session_callbacks* table = nullptr;
  // Failure is reported as bad_alloc; on success the caller owns the table and frees it.
  if (nghttp2_session_callbacks_new(&table) != 0)
    throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_frame_send_callback(table, &on_frame_send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(table, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(table, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(table, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(table, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(table, &on_stream_close);
  return table;
}

}  // namespace service::http
