/*
 * Drives Http2Protocol directly, without sockets: a Peer feeds raw client frames to on_read,
 * drains take_output, and parses the server's frames into a per-stream Sent summary. A fixed
 * Handler answers by request target. Blocking work is captured in handed_off so a test can
 * complete it later through its ReplyDone callback. The tests cover the header-list bound, refusal
 * of excess concurrent streams, holding new requests while unsent reply bytes wait, GOAWAY on
 * shutdown, and malformed frame sequences that must each draw a stream or connection error,
 * however the input is cut.
 */
#include "service/http/http2_protocol.hpp"

#include "support/h2_frames.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace service::http {
namespace {

namespace h2 = testing_support::h2;

// 2 MiB of body, enough to leave a large amount unsent while the client's window is zero.
constexpr std::size_t kBig = 2 * 1024 * 1024;

// Answers by path: a short reply, a long one, blocking work, or a wish
// for a body.
class Handler final : public RequestHandler {
 public:
  // "/work" yields two callbacks that both give an empty Response; "/body" asks for a 10-byte
  // body; any other target is answered inline with "ok", or with kBig bytes for "/big".
  HeadVerdict on_head(const RequestHead& head) const override {
    if (head.target == "/work") {
      return BlockingWork{[] { return std::variant<Response, ExclusiveStep>(Response{}); },
                          [](const std::string&) { return Response{}; }};
    }
    if (head.target == "/body")
      return ReadBody{10, [](std::optional<std::string>) { return Answer(Response{}); }};
    Response response;
    response.body = head.target == "/big" ? std::string(kBig, 'b') : "ok";
    return response;
  }
};

// What the server sent, stream by stream.
struct Sent {
  std::map<std::uint32_t, int> status;           // from HEADERS
  std::map<std::uint32_t, std::uint32_t> reset;  // RST_STREAM codes
  std::map<std::uint32_t, std::string> body;
  // Set only when a GOAWAY arrives; if several arrive, the last one wins.
  std::optional<std::uint32_t> goaway_last_stream;
  std::optional<std::uint32_t> goaway_code;
};

// A protocol object and the client's view of what it sends.
struct Peer {
  Handler handler;
  std::vector<std::pair<BlockingWork, RequestIo::ReplyDone>> handed_off;
  // The hand-off callback only queues the work; nothing runs until a test calls the stored
  // ReplyDone.
  Http2Protocol protocol{handler, [this](BlockingWork work, RequestIo::ReplyDone done) {
                           handed_off.emplace_back(std::move(work), std::move(done));
                         }};
  h2::Reader reader;

  // `piece` bytes at a time: frames cut anywhere must be read the same.
  Sent exchange(const std::string& bytes, std::size_t piece = SIZE_MAX) {
    // With the default piece of SIZE_MAX the whole input goes in one call; substr clamps the short
    // final piece.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::string_view part = std::string_view(bytes).substr(at, piece);
      protocol.on_read(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    }
    std::string out;
    // Takes all pending output with no size limit, so Sent covers everything the protocol has
    // queued so far.
    protocol.take_output(out, SIZE_MAX);
    reader.feed(out);
    Sent sent;
    while (auto frame = reader.next()) {
      if (frame->type == h2::HEADERS)
        sent.status[frame->stream] = reader.status(*frame);
      if (frame->type == h2::RST_STREAM)
        sent.reset[frame->stream] = frame->error_code();
      if (frame->type == h2::DATA)
        sent.body[frame->stream] += frame->payload;
      if (frame->type == h2::GOAWAY) {
        const auto byte = [&frame](std::size_t i) {
          return static_cast<std::uint32_t>(static_cast<std::uint8_t>(frame->payload[i]));
        };
        // The first four GOAWAY payload bytes are the last stream ID, big-endian, with the
        // reserved top bit masked off; for example, bytes 00 00 00 01 give stream 1.
        sent.goaway_last_stream = (byte(0) & 0x7f) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        sent.goaway_code = frame->error_code();
      }
    }
    return sent;
  }
};

std::string get(std::uint32_t stream, std::string_view path,
                const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  // END_STREAM is set because a GET has no body, so the client side of the stream closes at once.
  return h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, stream,
                   h2::request_block(false, path, fields));
}

class Http2ProtocolTest : public ::testing::Test {
 protected:
  Sent exchange(const std::string& bytes) { return peer.exchange(bytes); }
  Peer peer;
  Http2Protocol& protocol = peer.protocol;
  std::vector<std::pair<BlockingWork, RequestIo::ReplyDone>>& handed_off = peer.handed_off;
};

TEST_F(Http2ProtocolTest, APrefaceAndOneRequestGetItsReply) {
  const Sent sent = exchange(h2::preface() + get(1, "/small"));
  EXPECT_EQ(sent.status.at(1), 200);
  EXPECT_EQ(sent.body.at(1), "ok");
  EXPECT_FALSE(protocol.failed());
  EXPECT_TRUE(protocol.wants_read());
}

TEST_F(Http2ProtocolTest, HeadersOverTheListBoundGet431AndTheConnectionGoesOn) {
  // The 9000-byte value exceeds the header-list bound: stream 1 gets 431 and stream 3 on the same
  // connection is still served.
  const Sent sent = exchange(h2::preface() + get(1, "/small", {{"x-big", std::string(9000, 'a')}}) +
                             get(3, "/small"));
  EXPECT_EQ(sent.status.at(1), 431);
  EXPECT_EQ(sent.status.at(3), 200);
}

TEST_F(Http2ProtocolTest, StreamsOverTheLimitAreRefusedBeforeTheSettingIsAcknowledged) {
  std::string frames = h2::preface();
  // 150 requests without END_STREAM on the odd stream IDs 1 to 299; each waits for a 10-byte body,
  // so none completes and all stay open.
  for (std::uint32_t i = 0; i < 150; ++i) {
    frames += h2::frame(h2::HEADERS, h2::END_HEADERS, 2 * i + 1,
                        h2::request_block(true, "/body", {{"content-length", "10"}}));
  }
  const Sent sent = exchange(frames);
  EXPECT_TRUE(sent.status.empty());
  // The first 100 streams (IDs 1 to 199) are accepted and wait silently; the remaining 50 (IDs 201
  // to 299) are refused with code 7, although the client has not yet acknowledged the server's
  // SETTINGS.
  ASSERT_EQ(sent.reset.size(), 50u);
  EXPECT_EQ(sent.reset.begin()->first, 201u);
  EXPECT_EQ(sent.reset.rbegin()->first, 299u);
  for (const auto& [stream, code] : sent.reset)
    EXPECT_EQ(code, 7u) << stream << ": REFUSED_STREAM";
}

TEST_F(Http2ProtocolTest, NewRequestsWaitWhileRepliesWaitPastTheBudgetAndAreNeverRefused) {
  // A flow-control window of 0: the long reply cannot leave yet.
  const Sent waiting =
      exchange(h2::preface() + h2::frame(h2::SETTINGS, 0, 0, std::string("\0\4\0\0\0\0", 6)) +
               get(1, "/big") + get(3, "/small"));
  EXPECT_EQ(waiting.status.at(1), 200);
  EXPECT_FALSE(waiting.status.contains(3)) << "judged past the budget";
  EXPECT_TRUE(waiting.reset.empty()) << "a client that reads is never refused";
  // Headers went out but no DATA could, so the whole body still counts as unsent.
  EXPECT_EQ(protocol.unsent_body_bytes(), kBig);
  // The client reads: the long reply leaves, and the held request is answered.
  const Sent flowing = exchange(h2::window_update(0, 4 * kBig) + h2::window_update(1, 4 * kBig));
  EXPECT_EQ(flowing.body.at(1).size(), kBig);
  EXPECT_EQ(flowing.status.at(3), 200);
  EXPECT_TRUE(flowing.reset.empty());
}

TEST_F(Http2ProtocolTest, BlockingWorkIsHandedOffAndItsReplyComesBack) {
  const Sent before = exchange(h2::preface() + get(1, "/work"));
  EXPECT_TRUE(before.status.empty());
  // The handler's own callbacks are never run; the test's 409 reply completes the stream through
  // the stored callback.
  ASSERT_EQ(handed_off.size(), 1u);
  Response reply;
  reply.status = 409;
  handed_off[0].second(std::move(reply));
  // An empty exchange only drains the output that the callback produced.
  EXPECT_EQ(exchange("").status.at(1), 409);
}

TEST_F(Http2ProtocolTest, ShutdownSendsGoawayAndFinishesOnceNothingIsOpen) {
  exchange(h2::preface() + get(1, "/small"));
  // Stream 1 is already answered, so nothing is open; the protocol can finish right after a GOAWAY
  // that names 1 as the last stream.
  protocol.shut_down();
  const Sent sent = exchange("");
  ASSERT_TRUE(sent.goaway_last_stream);
  EXPECT_EQ(*sent.goaway_last_stream, 1u);
  EXPECT_TRUE(protocol.finished());
}

// Malformed frame sequences, each answered with the error HTTP/2 requires:
// a stream error (RST_STREAM) or a connection error (GOAWAY).
TEST(Http2Conformance, MalformedSequencesGetTheErrorsHttp2Requires) {
  constexpr std::uint32_t PROTOCOL_ERROR = 1, STREAM_CLOSED = 5;
  const auto headers = [](std::uint32_t stream, std::uint8_t flags, const std::string& block) {
    return h2::frame(h2::HEADERS, h2::END_HEADERS | flags, stream, block);
  };
  const auto data = [](std::uint32_t stream, std::uint8_t flags, std::string_view payload) {
    return h2::frame(h2::DATA, flags, stream, payload);
  };
  const std::string get_small = h2::request_block(false, "/small");
  const std::string post_body = h2::request_block(true, "/body", {{"content-length", "10"}});
  // A client RST_STREAM on stream 1 with error code 8, CANCEL in HTTP/2.
  const std::string cancel = h2::frame(h2::RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4));
  struct Case {
    const char* what;
    std::string first;                        // and its replies sent
    std::string second;                       // then this
    // An empty reset_code skips the RST_STREAM check; goaway_code is compared exactly, so nullopt
    // means no GOAWAY may be sent.
    std::optional<std::uint32_t> reset_code;  // of stream 1
    std::optional<std::uint32_t> goaway_code = std::nullopt;
  };
  const Case cases[] = {
      {"DATA after RST_STREAM", headers(1, 0, post_body) + cancel, data(1, 0, "x"), STREAM_CLOSED},
      {"HEADERS after RST_STREAM", headers(1, 0, post_body) + cancel,
       headers(1, h2::END_STREAM, get_small), STREAM_CLOSED},
      {"DATA on a closed stream", headers(1, h2::END_STREAM, get_small), data(1, 0, "x"),
       STREAM_CLOSED},
      {"HEADERS on a closed stream", headers(1, h2::END_STREAM, get_small),
       headers(1, h2::END_STREAM, get_small), STREAM_CLOSED},
      // nghttp2's own check: a connection error.
      {"DATA on a half-closed (remote) stream",
       headers(1, h2::END_STREAM, h2::request_block(false, "/work")), data(1, 0, "x"), std::nullopt,
       STREAM_CLOSED},
      {"a stream ID lower than one used", headers(5, h2::END_STREAM, get_small),
       headers(3, h2::END_STREAM, get_small), std::nullopt, PROTOCOL_ERROR},
      {"trailers without END_STREAM", headers(1, 0, post_body),
       headers(1, 0, h2::literal("x-trailer", "v")), PROTOCOL_ERROR},
      {"a pseudo-header in trailers", headers(1, 0, post_body) + data(1, 0, "0123456789"),
       headers(1, h2::END_STREAM, h2::literal(":method", "GET")), PROTOCOL_ERROR},
      {"TE other than trailers", "",
       headers(1, h2::END_STREAM,
               h2::request_block(false, "/small", {{"te", "trailers, deflate"}})),
       PROTOCOL_ERROR},
      {"an empty :path", "", headers(1, h2::END_STREAM, h2::request_block(false, "")),
       PROTOCOL_ERROR},
      {"more DATA than the content-length, in one frame",
       headers(1, 0, h2::request_block(false, "/small", {{"content-length", "1"}})),
       data(1, h2::END_STREAM, "xx"), PROTOCOL_ERROR},
      {"more DATA than the content-length, in several frames",
       headers(1, 0, h2::request_block(false, "/small", {{"content-length", "1"}})),
       data(1, 0, "x") + data(1, h2::END_STREAM, "x"), PROTOCOL_ERROR},
      {"less DATA than the content-length",
       headers(1, 0, h2::request_block(false, "/small", {{"content-length", "3"}})),
       data(1, h2::END_STREAM, "x"), PROTOCOL_ERROR},
  };
  // Each case runs with its input whole, one byte at a time and in 7-byte pieces, each time on a
  // fresh Peer so that runs share no state.
  for (const std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
    for (const auto& c : cases) {
      Peer peer;
      peer.exchange(h2::preface() + c.first, piece);
      // Only the output of the second exchange is judged; the replies to the first were drained by
      // the earlier call.
      const Sent sent = peer.exchange(c.second, piece);
      if (c.reset_code) {
        ASSERT_TRUE(sent.reset.contains(1)) << c.what << ", read " << piece << " at a time";
        EXPECT_EQ(sent.reset.at(1), *c.reset_code) << c.what;
      }
      EXPECT_EQ(sent.goaway_code, c.goaway_code) << c.what << ", read " << piece << " at a time";
    }
  }
}

}  // namespace
}  // namespace service::http
