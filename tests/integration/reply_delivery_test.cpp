// Every reply reaches the client: clients that are still sending when their
// reply closes the connection, and HTTP/2 clients that read their replies
// at their flow-control window's pace.
#include "support/h2_frames.hpp"
#include "support/helper_sandbox.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

namespace testing_support {
namespace {

// tests/integration/clients/httpx_client.py as the owner.
Outcome httpx(const std::string& mode, const std::string& tries) {
  return run({"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
              "/usr/bin/python3", KORVANE_CLIENTS_DIR "/httpx_client.py", mode, tries},
             {"PATH=/usr/bin:/bin"});
}

const std::string kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\ncontent-type: application/json\r\nconnection: "
    "close\r\ncontent-length: 69\r\n\r\n"
    R"({"code":"invalidRequest","message":"request body exceeds 4096 bytes"})";

// The body goes out only after the reply has come: the helper has closed
// by then, or still reads what it is sent.
TEST(LingeringClose, AClientStillSendingItsBodyAfterAClosingReplyIsNotCutOff) {
  HelperService service;
  const int fd = connect_with_timeout();
  send_all(fd, "POST /start HTTP/1.1\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(read_response(fd), kTooLarge);
  const std::string body(5000, 'x');
  EXPECT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()))
      << std::strerror(errno);
  EXPECT_EQ(read_to_end(fd), "") << "the helper's side ends after the reply";
  ::close(fd);

  // A client that stays connected and sends nothing holds the connection
  // as an idle one does: a stop closes it at once.
  const int quiet = connect_with_timeout();
  send_all(quiet, "POST /start HTTP/1.1\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(read_response(quiet), kTooLarge);
  ::kill(service.pid(), SIGTERM);
  const auto status = service.wait_for(5);
  ASSERT_TRUE(status) << "the stop waited for a lingering client";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ::close(quiet);
}

// Python's httpx reports its failed write ("Broken pipe"), not the reply,
// if the helper closes the connection while it is still sending.
TEST(LingeringClose, HttpxReadsEveryRefusalOfABodyItIsStillSending) {
  HelperService service;
  const auto outcome = httpx("oversized-start", "30");
  ASSERT_TRUE(outcome.exited_with(0)) << outcome.err;
  std::istringstream lines(outcome.out);
  int answered = 0;
  for (std::string line; std::getline(lines, line); ++answered) {
    EXPECT_EQ(
        line,
        R"(HTTP/1.1 413 {"code":"invalidRequest","message":"request body exceeds 4096 bytes"})");
  }
  EXPECT_EQ(answered, 30);
}

TEST(Http2Delivery, HttpxOverPriorKnowledgeGetsItsReplies) {
  HelperService service;
  const auto outcome = httpx("http2", "3");
  ASSERT_TRUE(outcome.exited_with(0)) << outcome.err;
  EXPECT_EQ(outcome.out, "HTTP/2 200 \nHTTP/2 200 \nHTTP/2 200 \n");
}

// A 6 MB /logs, then at once 50 pings on the same connection, with the
// default 64 KiB windows, read as fast as the windows let them come.
TEST(Http2Delivery, PingsSentDuringALongReplyToAClientThatReadsAreAllAnswered) {
  HelperService service;
  fill_log_with_long_lines();
  const int fd = connect_with_timeout();
  std::string frames = h2::preface() + h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1,
                                                 h2::request_block(false, "/logs"));
  for (std::uint32_t i = 0; i < 50; ++i) {
    frames += h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 3 + 2 * i,
                        h2::request_block(false, "/ping?coreSha256=0"));
  }
  send_all(fd, frames);
  h2::Reader reader(fd);
  std::size_t logs_bytes = 0;
  std::set<std::uint32_t> ended;
  int resets = 0;
  while (ended.size() < 51) {
    const auto frame = reader.next();
    ASSERT_TRUE(frame) << ended.size() << " streams ended, " << resets << " reset";
    if (frame->type == h2::RST_STREAM) {
      ++resets;
      ended.insert(frame->stream);
    }
    if (frame->type == h2::DATA && !frame->payload.empty()) {
      if (frame->stream == 1)
        logs_bytes += frame->payload.size();
      // Read: give the window back.
      const auto size = static_cast<std::uint32_t>(frame->payload.size());
      send_all(fd, h2::window_update(0, size) + h2::window_update(frame->stream, size));
    }
    if ((frame->type == h2::DATA || frame->type == h2::HEADERS) && (frame->flags & h2::END_STREAM))
      ended.insert(frame->stream);
  }
  EXPECT_EQ(resets, 0);
  EXPECT_GT(logs_bytes, 5'000'000u);
  ::close(fd);
}

}  // namespace
}  // namespace testing_support
