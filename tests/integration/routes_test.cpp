/*
 * Integration tests that check, byte for byte, how the helper answers refused and routed requests
 * over HTTP/1.1 and HTTP/2. One helper process is started for the whole suite in SetUpTestSuite
 * and shared by every test, so each case opens its own connection as the owner's uid and gid and
 * closes it, leaving nothing that a later case could see. HTTP/1.1 cases write raw request text
 * and compare the raw reply. HTTP/2 cases either run curl with prior knowledge or send hand-built
 * frames through h2_exchange and check the decoded status and reset.
 */
#include "support/h2_client.hpp"
#include "support/helper_sandbox.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace testing_support {
namespace {

// Builds the exact HTTP/1.1 reply text for a JSON body, with any extra header lines placed before
// content-length. For kNotFound the length comes out as 57, which matches the literal used in the
// serving tests.
std::string json_reply(const std::string& status, const std::string& body,
                       const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\ncontent-type: application/json\r\n" + extra +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kNotFound = R"({"code":"notFound","message":"Helper endpoint not found"})";
const std::string kForbidden =
    R"({"code":"invalidRequest","message":"browser origins and non-local hosts are not allowed"})";
const std::string kMethod =
    R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})";

// The fixture owns one helper for the whole suite through a raw pointer. It is created once before
// the first test and deleted after the last, so its lifetime runs from SetUpTestSuite to
// TearDownTestSuite.
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new HelperService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static HelperService* service_;
};
HelperService* Routes::service_ = nullptr;

TEST_F(Routes, RefusalsOverHttp1AreExactAndMostKeepTheConnection) {
  struct Case {
    std::string request;
    std::string response;
    bool closes;
  };
  const std::string host = "Host: localhost\r\n";
  // The request text is written as sent, so a case without a Host line checks that a missing Host
  // is accepted. Only the cases answered with "connection: close" are expected to drop the
  // connection.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n" + host + "\r\n", json_reply("404 Not Found", kNotFound), false},
      {"GET /nothing HTTP/1.1\r\n\r\n", json_reply("404 Not Found", kNotFound), false},
      {"GET /logs HTTP/1.1\r\nOrigin: null\r\n\r\n",
       json_reply("403 Forbidden", kForbidden, "connection: close\r\n"), true},
      {"GET /nothing HTTP/1.1\r\nHost: localhost\r\nOrigin: http://x\r\n\r\n",
       json_reply("403 Forbidden", kForbidden, "connection: close\r\n"), true},
      {"GET /logs HTTP/1.1\r\nHost: [::1]\r\n\r\n",
       json_reply("403 Forbidden", kForbidden, "connection: close\r\n"), true},
      {"GET /logs HTTP/1.1\r\nOrigin: \xC3\xA9\r\n\r\n",
       json_reply("400 Bad Request",
                  R"({"code":"invalidRequest","message":"invalid request header"})"),
       false},
      {"POST /logs HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
       json_reply("405 Method Not Allowed", kMethod), false},
      {"DELETE /logs HTTP/1.1\r\n" + host + "\r\n", json_reply("405 Method Not Allowed", kMethod),
       false},
      {"GET /start HTTP/1.1\r\n" + host + "\r\n", json_reply("405 Method Not Allowed", kMethod),
       false},
      {"get /logs HTTP/1.1\r\n" + host + "\r\n", json_reply("405 Method Not Allowed", kMethod),
       false},
      {"HEAD /ping HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: application/json\r\ncontent-length: "
       "81\r\n\r\n",
       false},
      {"GET /ping HTTP/1.1\r\n" + host + "\r\n",
       json_reply("400 Bad Request", R"({"code":"invalidRequest","message":"invalid ping query"})",
                  "x-korvane-helper-protocol: 6\r\n"),
       false},
      {"POST /stop HTTP/1.1\r\n" + host + "\r\n",
       json_reply("411 Length Required",
                  R"({"code":"invalidRequest","message":"request body length is required"})"),
       false},
      {"POST /stop HTTP/1.1\r\n" + host + "Content-Length: 5, 5\r\n\r\n{\"a\":",
       json_reply("411 Length Required",
                  R"({"code":"invalidRequest","message":"request body length is required"})"),
       false},
      {"POST /stop HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n",
       json_reply("413 Payload Too Large",
                  R"({"code":"invalidRequest","message":"request body exceeds 4096 bytes"})",
                  "connection: close\r\n"),
       true},
      {"POST /start HTTP/1.1\r\n" + host +
           "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       json_reply("500 Internal Server Error",
                  R"({"code":"internalError","message":"unhandled Helper request rejection"})"),
       false},
      {"POST /stop HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
       json_reply("400 Bad Request",
                  R"({"code":"invalidRequest","message":"invalid JSON request body"})"),
       false},
      {"POST /stop/ HTTP/1.1\r\n" + host + "Content-Length: 22\r\n\r\n{\"sessionId\":\"ABCDEF\"}",
       json_reply("400 Bad Request",
                  R"({"code":"invalidRequest","message":"invalid Core session ID"})"),
       false},
      {"GET http://elsewhere/logs/?x=1 HTTP/1.1\r\n" + host + "Host: example.com\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncache-control: "
       "no-store\r\ncontent-length: 0\r\n\r\n",
       false},
  };
  // After each reply, the loop sends a bare GET /logs on the same socket. Getting 200 shows the
  // connection stayed usable, and an empty read shows it was closed. This works because a GET
  // /logs with no Host is served, as the no-Host case shows.
  for (const auto& c : cases) {
    const int fd = connect_as(kOwnerUid, kOwnerGid);
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    // A HEAD reply has headers but no body. Its content-length of 81 is the length of kMethod, so
    // read_response is told not to wait for those bytes.
    EXPECT_EQ(read_response(fd, c.request.starts_with("HEAD")), c.response) << c.request;
    send_all(fd, "GET /logs HTTP/1.1\r\n\r\n");
    const std::string next = read_response(fd);
    if (c.closes) {
      EXPECT_EQ(next, "") << c.request;
    } else {
      EXPECT_EQ(next.substr(0, 15), "HTTP/1.1 200 OK") << c.request;
    }
    ::close(fd);
  }
}

// An HTTP/1.0 request without Host is still served. The reply adds "connection: close", so
// read_to_end captures the whole exchange.
TEST_F(Routes, Http1Point0WithoutHostIsServedAndClosed) {
  const int fd = connect_as(kOwnerUid, kOwnerGid);
  send_all(fd, "GET /logs HTTP/1.0\r\n\r\n");
  EXPECT_EQ(read_to_end(fd),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncache-control: "
            "no-store\r\nconnection: close\r\ncontent-length: 0\r\n\r\n");
  ::close(fd);
}

// Same layout as json_reply, but shaped like curl's -i output for HTTP/2. That output prints the
// status with a trailing space and no reason phrase.
std::string h2_json(const std::string& status, const std::string& body,
                    const std::string& extra = "") {
  return "HTTP/2 " + status + " \r\ncontent-type: application/json\r\n" + extra +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each case must come back without any connection header, which HTTP/2 replies cannot carry.
// Otherwise it matches the HTTP/1.1 refusal body for the same fault.
TEST_F(Routes, RefusalsOverHttp2CarryNoConnectionHeader) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  const Case cases[] = {
      {{"-H", "Origin: null", "http://localhost/logs"}, h2_json("403", kForbidden)},
      {{"-X", "POST", "http://localhost/logs"}, h2_json("405", kMethod)},
      // The body is sent: a Content-Length the DATA do not match is reset.
      {{"-H", "content-type: application/json", "-d", std::string(5000, 'x'),
        "http://localhost/stop"},
       h2_json("413", R"({"code":"invalidRequest","message":"request body exceeds 4096 bytes"})")},
      {{"-X", "POST", "-H", "content-length: +0", "http://localhost/stop"},
       h2_json("400", R"({"code":"invalidRequest","message":"invalid JSON request body"})")},
      {{"-X", "POST", "-H", "content-length: 5", "-H", "content-length: 6",
        "http://localhost/stop"},
       h2_json("411", R"({"code":"invalidRequest","message":"request body length is required"})")},
      {{"http://localhost/ping?x=1"},
       h2_json("400", R"({"code":"invalidRequest","message":"invalid ping query"})",
               "x-korvane-helper-protocol: 6\r\n")},
  };
  for (const auto& c : cases) {
    // The -i and prior-knowledge flags come first, then the case's own arguments, so curl speaks
    // HTTP/2 from the first byte and prints the headers.
    std::vector<std::string> arguments{"-i", "--http2-prior-knowledge"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(curl(arguments).out, c.out);
  }
}

TEST_F(Routes, Http2HeadersReachTheGuardAsSent) {
  // These are the three pseudo-headers a GET needs. The reset test shows that leaving out any one
  // of them is not answered.
  const Fields logs = {{":method", "GET"}, {":scheme", "http"}, {":path", "/logs"}};
  struct Case {
    const char* what;
    Fields extra;
    int status;
  };
  const Case cases[] = {
      {"no host, no authority", {}, 200},
      {"an authority is not examined", {{":authority", "example.com"}}, 200},
      {"only the first host counts", {{"host", "localhost"}, {"host", "example.com"}}, 200},
      {"a foreign first host", {{"host", "example.com"}, {"host", "localhost"}}, 403},
      {"a host above 126", {{"host", "localh\xC3\xB6st"}}, 400},
  };
  for (const auto& c : cases) {
    Fields fields = logs;
    // An :authority pseudo-header goes between :scheme and :path so that every pseudo-header stays
    // ahead of the regular fields. Host fields are appended at the end, in the order given.
    if (!c.extra.empty() && c.extra.front().first == ":authority") {
      fields.insert(fields.begin() + 2, c.extra.front());
    } else {
      fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    }
    const int fd = connect_as(kOwnerUid, kOwnerGid);
    const H2Reply reply = h2_exchange(fd, fields);
    ::close(fd);
    EXPECT_EQ(reply.status, c.status) << c.what;
    // Every reply, refusal or not, is checked to carry no connection header.
    for (const auto& [name, value] : reply.headers)
      EXPECT_NE(name, "connection") << c.what;
  }
}

TEST_F(Routes, Http2RequestsWithoutTheirPseudoHeadersAreReset) {
  // Each field list breaks a pseudo-header rule: a missing :path, a missing :scheme, an unknown
  // pseudo-header, a pseudo-header after a regular field, or a connection field.
  const Fields cases[] = {
      {{":method", "GET"}, {":scheme", "http"}},
      {{":method", "GET"}, {":path", "/logs"}},
      {{":method", "GET"}, {":scheme", "http"}, {":path", "/logs"}, {":bogus", "x"}},
      {{":method", "GET"}, {":scheme", "http"}, {"host", "localhost"}, {":path", "/logs"}},
      {{":method", "GET"}, {":scheme", "http"}, {":path", "/logs"}, {"connection", "close"}},
  };
  for (const auto& fields : cases) {
    const int fd = connect_as(kOwnerUid, kOwnerGid);
    const H2Reply reply = h2_exchange(fd, fields);
    ::close(fd);
    // The field count is printed to tell the cases apart, since each list has a different size.
    EXPECT_TRUE(reply.reset) << fields.size();
    EXPECT_EQ(reply.status, 0);
  }
}

TEST_F(Routes, Http2BodiesThatDisagreeWithTheirLengthAreReset) {
  // The body is 48 bytes, so the cases declare 48, 49 and 47, and the last declares 48 but sends
  // nothing.
  const std::string body = R"({"sessionId":"0123456789abcdef0123456789abcdef"})";
  // Builds a POST /stop header list whose content-length field is last, which lets the failure
  // message print it through fields.back().
  const auto stop = [](std::size_t length) {
    return Fields{{":method", "POST"},
                  {":scheme", "http"},
                  {":path", "/stop"},
                  {"content-length", std::to_string(length)}};
  };
  struct Case {
    Fields fields;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {stop(body.size()), body, 200},
      {stop(body.size() + 1), body, 0},
      {stop(body.size() - 1), body, 0},
      {stop(body.size()), "", 0},
  };
  for (const auto& c : cases) {
    const int fd = connect_as(kOwnerUid, kOwnerGid);
    const H2Reply reply = h2_exchange(fd, c.fields, c.body);
    ::close(fd);
    EXPECT_EQ(reply.status, c.status) << c.fields.back().second << " " << c.body.size();
    // A status of 0 means no HEADERS reply arrived. A reset is expected exactly in those cases and
    // never alongside a status.
    EXPECT_EQ(reply.reset, c.status == 0);
  }
}

}  // namespace
}  // namespace testing_support
