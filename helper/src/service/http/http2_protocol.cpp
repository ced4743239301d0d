#include "service/http/http2_protocol.hpp"

#include "service/http/outgoing_reply.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace service::http {

namespace {

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

}  // namespace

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
  static Http2Protocol& self(void* user_data) { return *static_cast<Http2Protocol*>(user_data); }

  static Http2Protocol::Stream* stream(nghttp2_session* session, std::int32_t id) {
    return static_cast<Http2Protocol::Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static bool is_request(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
    if (!is_request(frame))
      return 0;
    auto& streams = self(user_data).streams_;
    auto& opened = streams.emplace_front();
    opened.self = streams.begin();
    opened.owner = &self(user_data);
    opened.id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(session, opened.id, &opened);
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t, void*) {
    if (!is_request(frame))
      return 0;  // trailers are not looked at, nor kept
    auto* request = stream(session, frame->hd.stream_id);
    if (request == nullptr || request->too_large)
      return 0;
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: a one-byte reference
    // to a long table entry costs what the entry costs.
    request->header_bytes += name_length + value_length + 32;
    if (request->header_bytes > MAX_HEADER_BYTES) {
      request->too_large = true;
      request->forget_fields();
      return 0;
    }
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    const std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (!key.empty() && key.front() == ':') {
      // Pseudo-headers come first, once each, and only the request's own.
      if (request->saw_regular_header)
        request->malformed = true;
      if (key == ":method" && !request->method) {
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
    if (!lower_case || is_connection_specific(key))
      request->malformed = true;
    request->headers.push_back(request->store(key, text));
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto* request = stream(session, frame->hd.stream_id);
    if (request == nullptr)
      return 0;
    const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (is_request(frame))
      self(user_data).on_request_head(*request);
    if (ends_stream && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      // The head may have been refused meanwhile, and the stream with it.
      if ((request = stream(session, frame->hd.stream_id)) != nullptr)
        self(user_data).on_request_end(*request);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t length, void*) {
    auto* request = stream(session, stream_id);
    if (request == nullptr || !request->reading_body)
      return 0;  // unwanted bodies are dropped
    if (request->body.size() + length > request->body_length) {
      request->body_overflow = true;
    } else {
      request->body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    auto* closed = stream(session, stream_id);
    if (closed == nullptr)
      return 0;
    auto& owner = self(user_data);
    owner.unsent_body_bytes_ -= closed->response_body.size() - closed->response_sent;
    nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
    owner.streams_.erase(closed->self);
    return 0;
  }

  static ssize_t send_reply_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                 std::size_t length, std::uint32_t* data_flags,
                                 nghttp2_data_source* source, void* user_data) {
    auto* response = static_cast<Http2Protocol::Stream*>(source->ptr);
    const std::size_t left = response->response_body.size() - response->response_sent;
    const std::size_t count = std::min(left, length);
    std::memcpy(buffer, response->response_body.data() + response->response_sent, count);
    response->response_sent += count;
    self(user_data).unsent_body_bytes_ -= count;
    if (response->response_sent == response->response_body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(count);
  }
};

void Http2Protocol::SessionDeleter::operator()(nghttp2_session* session) const {
  nghttp2_session_del(session);
}

Http2Protocol::Http2Protocol(const RequestHandler& handler, BlockingHandOff hand_off)
    : handler_(handler), hand_off_(std::move(hand_off)) {
  nghttp2_session_callbacks* made_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&made_callbacks) != 0)
    throw std::bad_alloc();
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(made_callbacks);
  nghttp2_option* made_option = nullptr;
  if (nghttp2_option_new(&made_option) != 0)
    throw std::bad_alloc();
  std::unique_ptr<nghttp2_option, OptionDeleter> option(made_option);

  auto* table = callbacks.get();
  nghttp2_session_callbacks_set_on_begin_headers_callback(table, &Http2Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(table, &Http2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(table, &Http2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(table, &Http2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(table, &Http2Callbacks::on_stream_close);
  // The route filter decides about Host, Content-Length and the like; what
  // HTTP/2 itself requires of a request is checked here.
  nghttp2_option_set_no_http_messaging(option.get(), 1);
  // Closed streams are kept only for the priority tree, which nobody uses:
  // kept, they would grow a long-lived connection with every request.
  nghttp2_option_set_no_closed_streams(option.get(), 1);
  // Replies are a few short fields: compressing them against a table of
  // their own would cost every connection the table and gain nothing here.
  nghttp2_option_set_max_deflate_dynamic_table_size(option.get(), 0);

  nghttp2_mem memory = memory_.table();
  nghttp2_session* made_session = nullptr;
  if (nghttp2_session_server_new3(&made_session, table, this, option.get(), &memory) != 0)
    throw std::bad_alloc();
  session_.reset(made_session);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(MAX_HEADER_BYTES)},
  };
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Protocol::~Http2Protocol() = default;

void Http2Protocol::on_read(std::span<const std::uint8_t> bytes) {
  if (failed_)
    return;
  // On a protocol error nghttp2 may have queued a GOAWAY: it goes out, then
  // the connection ends.
  if (nghttp2_session_mem_recv(session_.get(), bytes.data(), bytes.size()) < 0)
    failed_ = true;
}

void Http2Protocol::take_output(std::string& into, std::size_t limit) {
  const std::size_t before = into.size();
  while (into.size() < limit) {
    // Each piece is valid until the next call.
    const std::uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(session_.get(), &data);
    if (length < 0) {
      failed_ = true;
      break;
    }
    if (length == 0)
      break;
    into.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  if (into.size() > before)
    memory_.written();
}

void Http2Protocol::shut_down() {
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

bool Http2Protocol::wants_read() const {
  return !failed_ && nghttp2_session_want_read(session_.get()) != 0;
}

bool Http2Protocol::finished() const {
  return failed_ || (nghttp2_session_want_read(session_.get()) == 0 &&
                     nghttp2_session_want_write(session_.get()) == 0);
}

void Http2Protocol::release_idle_memory() {
  if (streams_.empty())
    memory_.release_idle_pages(std::chrono::steady_clock::now());
}

void Http2Protocol::on_request_head(Stream& stream) {
  if (stream.too_large) {
    Response refusal;
    refusal.status = 431;
    respond(stream.id, std::move(refusal));
    return;
  }
  if (stream.malformed || !stream.method || !stream.path || !stream.has_scheme ||
      stream.value(*stream.method) == "CONNECT") {
    refuse(stream.id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  // Replies pile up for a client that does not read them: it may ask again
  // once it has.
  if (unsent_body_bytes_ > MAX_UNSENT_BODY_BYTES) {
    refuse(stream.id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  RequestHead head;
  head.method = stream.value(*stream.method);
  head.target = stream.value(*stream.path);
  head.headers.reserve(stream.headers.size());
  for (const auto& span : stream.headers)
    head.headers.push_back({stream.name(span), stream.value(span)});
  stream.head_request = head.method == "HEAD";
  HeadVerdict verdict = handler_.on_head(head);
  stream.forget_fields();
  // Replies find their stream by its ID: it may have gone meanwhile.
  resolve_request(std::move(verdict), stream,
                  [this, id = stream.id](Response response) { respond(id, std::move(response)); });
}

void Http2Protocol::on_request_end(Stream& stream) {
  if (!stream.reading_body)
    return;
  stream.reading_body = false;
  // DATA that adds up to anything but the declared Content-Length makes the
  // request malformed: it is reset, never decoded.
  if (stream.body_overflow || stream.body.size() != stream.body_length) {
    refuse(stream.id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  auto done = std::move(stream.body_read);
  done(std::move(stream.body));
}

void Http2Protocol::refuse(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void Http2Protocol::respond(std::int32_t stream_id, Response response) {
  auto* stream = Http2Callbacks::stream(session_.get(), stream_id);
  if (stream == nullptr)
    return;  // the client reset the stream meanwhile
  OutgoingReply reply = prepare_reply(std::move(response), stream->head_request, false);
  std::array<char, 8> status{};
  const auto status_end =
      std::to_chars(status.data(), status.data() + status.size(), reply.status).ptr;
  std::vector<nghttp2_nv> fields;
  fields.reserve(reply.headers.size() + 1);
  const auto field = [](std::string_view name, std::string_view value) {
    // nghttp2 copies the fields when the reply is submitted.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  fields.push_back(field(":status", std::string_view(status.data(), status_end - status.data())));
  for (const auto& header : reply.headers) {
    if (!is_connection_specific(header.name))
      fields.push_back(field(header.name, header.value));
  }
  stream->response_body = std::move(reply.body);
  unsent_body_bytes_ += stream->response_body.size();
  nghttp2_data_provider provider{};
  provider.source.ptr = stream;
  provider.read_callback = &Http2Callbacks::send_reply_body;
  nghttp2_submit_response(session_.get(), stream_id, fields.data(), fields.size(),
                          stream->response_body.empty() ? nullptr : &provider);
}

}  // namespace service::http
