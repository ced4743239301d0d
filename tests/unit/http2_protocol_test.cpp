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

constexpr std::size_t kBig = 2 * 1024 * 1024;

// Answers by path: a short reply, a long one, blocking work, or a wish
// for a body.
class Handler final : public RequestHandler {
 public:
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
  std::optional<std::uint32_t> goaway_last_stream;
};

class Http2ProtocolTest : public ::testing::Test {
 protected:
  Http2Protocol protocol{handler, [this](BlockingWork work, RequestIo::ReplyDone done) {
                           handed_off.emplace_back(std::move(work), std::move(done));
                         }};

  Sent exchange(const std::string& bytes) {
    protocol.on_read(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::string out;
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
        const auto& p = frame->payload;
        sent.goaway_last_stream =
            (static_cast<std::uint8_t>(p[0]) & 0x7f) << 24 | static_cast<std::uint8_t>(p[1]) << 16 |
            static_cast<std::uint8_t>(p[2]) << 8 | static_cast<std::uint8_t>(p[3]);
      }
    }
    return sent;
  }

  static std::string get(std::uint32_t stream, std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, stream,
                     h2::request_block(false, path, fields));
  }

  Handler handler;
  std::vector<std::pair<BlockingWork, RequestIo::ReplyDone>> handed_off;
  h2::Reader reader;
};

TEST_F(Http2ProtocolTest, APrefaceAndOneRequestGetItsReply) {
  const Sent sent = exchange(h2::preface() + get(1, "/small"));
  EXPECT_EQ(sent.status.at(1), 200);
  EXPECT_EQ(sent.body.at(1), "ok");
  EXPECT_FALSE(protocol.failed());
  EXPECT_TRUE(protocol.wants_read());
}

TEST_F(Http2ProtocolTest, HeadersOverTheListBoundGet431AndTheConnectionGoesOn) {
  const Sent sent = exchange(h2::preface() + get(1, "/small", {{"x-big", std::string(9000, 'a')}}) +
                             get(3, "/small"));
  EXPECT_EQ(sent.status.at(1), 431);
  EXPECT_EQ(sent.status.at(3), 200);
}

TEST_F(Http2ProtocolTest, StreamsOverTheLimitAreRefusedBeforeTheSettingIsAcknowledged) {
  std::string frames = h2::preface();
  for (std::uint32_t i = 0; i < 150; ++i) {
    frames += h2::frame(h2::HEADERS, h2::END_HEADERS, 2 * i + 1,
                        h2::request_block(true, "/body", {{"content-length", "10"}}));
  }
  const Sent sent = exchange(frames);
  EXPECT_TRUE(sent.status.empty());
  ASSERT_EQ(sent.reset.size(), 50u);
  EXPECT_EQ(sent.reset.begin()->first, 201u);
  EXPECT_EQ(sent.reset.rbegin()->first, 299u);
  for (const auto& [stream, code] : sent.reset)
    EXPECT_EQ(code, 7u) << stream << ": REFUSED_STREAM";
}

TEST_F(Http2ProtocolTest, NewStreamsAreRefusedWhileRepliesWaitPastTheBudget) {
  // A flow-control window of 0: the long reply cannot leave.
  const Sent sent =
      exchange(h2::preface() + h2::frame(h2::SETTINGS, 0, 0, std::string("\0\4\0\0\0\0", 6)) +
               get(1, "/big") + get(3, "/small"));
  EXPECT_EQ(sent.status.at(1), 200);
  EXPECT_EQ(sent.reset.at(3), 7u) << "REFUSED_STREAM";
  EXPECT_EQ(protocol.unsent_body_bytes(), kBig);
}

TEST_F(Http2ProtocolTest, BlockingWorkIsHandedOffAndItsReplyComesBack) {
  const Sent before = exchange(h2::preface() + get(1, "/work"));
  EXPECT_TRUE(before.status.empty());
  ASSERT_EQ(handed_off.size(), 1u);
  Response reply;
  reply.status = 409;
  handed_off[0].second(std::move(reply));
  EXPECT_EQ(exchange("").status.at(1), 409);
}

TEST_F(Http2ProtocolTest, ShutdownSendsGoawayAndFinishesOnceNothingIsOpen) {
  exchange(h2::preface() + get(1, "/small"));
  protocol.shut_down();
  const Sent sent = exchange("");
  ASSERT_TRUE(sent.goaway_last_stream);
  EXPECT_EQ(*sent.goaway_last_stream, 1u);
  EXPECT_TRUE(protocol.finished());
}

}  // namespace
}  // namespace service::http
