#include "service/http/http2_stream.hpp"

#include "service/http/outgoing_reply.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <new>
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

void Http2Protocol::SessionDeleter::operator()(nghttp2_session* session) const {
  nghttp2_session_del(session);
}

Http2Protocol::Http2Protocol(const RequestHandler& handler, BlockingHandOff hand_off)
    : handler_(handler), hand_off_(std::move(hand_off)) {
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(
      Http2Callbacks::make_table());
  nghttp2_option* made_option = nullptr;
  if (nghttp2_option_new(&made_option) != 0)
    throw std::bad_alloc();
  std::unique_ptr<nghttp2_option, OptionDeleter> option(made_option);

  auto* table = callbacks.get();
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
  // Handed over in pieces that end where a DATA or HEADERS frame begins:
  // each is judged once nghttp2 has taken all that came before it.
  std::size_t fed = 0;
  for (std::size_t at = 0; at < bytes.size() && !failed_;) {
    const auto step = scanner_.scan(bytes.subspan(at));
    const std::size_t header_at = at + step.header_at;
    at += step.taken;
    if (!step.header)
      break;
    if (step.header->type != NGHTTP2_DATA && step.header->type != NGHTTP2_HEADERS)
      continue;
    feed(bytes.subspan(fed, header_at - fed));
    fed = header_at;
    if (!failed_)
      judge_frame_on_stream(step.header->type == NGHTTP2_HEADERS, step.header->stream);
  }
  feed(bytes.subspan(fed));
  resume_held();
}

void Http2Protocol::feed(std::span<const std::uint8_t> bytes) {
  if (failed_ || bytes.empty())
    return;
  // On a protocol error nghttp2 may have queued a GOAWAY: it goes out, then
  // the connection ends.
  if (nghttp2_session_mem_recv(session_.get(), bytes.data(), bytes.size()) < 0)
    failed_ = true;
}

// DATA and HEADERS on a stream that is not open, which nghttp2 ignores once
// it keeps no closed streams: on a skipped ID a connection error, on a
// closed one a stream error, and on one we reset nothing, since the client
// may have sent it before it knew.
void Http2Protocol::judge_frame_on_stream(bool headers, std::uint32_t id) {
  if (id == 0 || id % 2 == 0)
    return;
  // A new stream, the common case, is settled without a look-up.
  const auto seen = history_.look_up(id);
  if (seen != StreamHistory::Seen::Idle &&
      nghttp2_session_find_stream(session_.get(), static_cast<std::int32_t>(id)) != nullptr) {
    return;  // open: nghttp2 judges it
  }
  switch (seen) {
    case StreamHistory::Seen::Idle:
      if (headers)
        history_.opened(id);
      break;  // DATA on an idle stream is nghttp2's connection error
    case StreamHistory::Seen::Skipped:
      if (headers) {
        nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
        break;
      }
      [[fallthrough]];
    case StreamHistory::Seen::Closed:
      refuse(static_cast<std::int32_t>(id), NGHTTP2_STREAM_CLOSED);
      break;
    case StreamHistory::Seen::ResetByUs:
      break;
  }
}

void Http2Protocol::take_output(std::string& into, std::size_t limit) {
  const std::size_t before = into.size();
  do {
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
    // What was sent may have made room for held requests.
  } while (!failed_ && into.size() < limit && resume_held());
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
  // Replies wait for the client's window: new requests wait their turn
  // rather than add theirs. What they hold meanwhile is bounded by the
  // stream limit, the header-list bound and MAX_HELD_BODY_BYTES.
  if (unsent_body_bytes_ > MAX_UNSENT_BODY_BYTES) {
    stream.held = true;
    held_.push_back(stream.id);
    return;
  }
  judge(stream);
}

void Http2Protocol::judge(Stream& stream) {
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

bool Http2Protocol::resume_held() {
  bool resumed = false;
  // A failed session answers nothing more.
  while (!failed_ && !held_.empty() && unsent_body_bytes_ <= MAX_UNSENT_BODY_BYTES) {
    auto* stream = Http2Callbacks::stream(session_.get(), held_.front());
    held_.erase(held_.begin());
    if (stream == nullptr || stream->reset)
      continue;  // the client reset it meanwhile
    stream->held = false;
    judge(*stream);
    if (stream->ended)
      on_request_end(*stream);
    resumed = true;
  }
  return resumed;
}

void Http2Protocol::on_request_end(Stream& stream) {
  stream.ended = true;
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
  if (auto* stream = Http2Callbacks::stream(session_.get(), stream_id)) {
    if (stream->reset)
      return;
    stream->reset = true;
  }
  history_.reset_by_us(static_cast<std::uint32_t>(stream_id));
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void Http2Protocol::respond(std::int32_t stream_id, Response response) {
  auto* stream = Http2Callbacks::stream(session_.get(), stream_id);
  if (stream == nullptr)
    return;  // the client reset the stream meanwhile
  OutgoingReply reply = prepare_http2_reply(std::move(response), stream->head_request);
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
  for (const auto& header : reply.headers)
    fields.push_back(field(header.name, header.value));
  stream->response_body = std::move(reply.body);
  unsent_body_bytes_ += stream->response_body.size();
  nghttp2_data_provider provider{};
  provider.source.ptr = stream;
  provider.read_callback = &Http2Callbacks::send_reply_body;
  nghttp2_submit_response(session_.get(), stream_id, fields.data(), fields.size(),
                          stream->response_body.empty() ? nullptr : &provider);
}

}  // namespace service::http
