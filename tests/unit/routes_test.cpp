// The route filter without a socket: which route answers, how refusals
// combine, and what reaches the Core operations.
#include "service/hub/routes.hpp"
#include "service/http/request_outcome.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace service::hub {
namespace {

// Records what reaches it and answers with a reply that names the call.
class RecordingCore final : public CoreOperations {
 public:
  // start defers its reply to an exclusive step, so a 201 shows the io ran that step after the
  // blocking work instead of using the work's result directly.
  CoreStep start(const StartParams& params) const override {
    calls.push_back("start " + params.address + " " + params.sessionId);
    return http::ExclusiveStep([] { return named(201); });
  }
  // stop returns the response itself rather than an exclusive step, so start and stop between them
  // cover both forms a CoreStep can take.
  CoreStep stop(const StopParams& params) const override {
    calls.push_back("stop " + params.sessionId);
    return named(202);
  }
  // The recorded coreSha256 is the value after query decoding, which the second test checks as
  // "ping a b".
  http::Response ping(const PingParams& params) const override {
    calls.push_back("ping " + params.coreSha256);
    return named(203);
  }
  // The distinct statuses 201, 202 and 203 let a test tell from the status alone which operation
  // answered.
  static http::Response named(unsigned status) {
    http::Response response;
    response.status = status;
    return response;
  }
  // It is mutable because the overrides are const. The tests read it after the filter has run, to
  // see which operations were reached and in what order.
  mutable std::vector<std::string> calls;
};

// Hands over the given body at once and runs blocking work (with its
// exclusive step) at once.
class ImmediateIo final : public http::RequestIo {
 public:
  // A nullopt body stands for a failed read; the second test expects that to end as a 500.
  explicit ImmediateIo(std::optional<std::string> body) : body_(std::move(body)) {}
  // The size argument is ignored and done runs before read_body returns, so settle finishes
  // synchronously.
  void read_body(std::size_t, BodyDone done) override { done(body_); }
  void run_blocking(http::BlockingWork work, ReplyDone done) override {
    auto step = work.run();
    if (auto* response = std::get_if<http::Response>(&step))
      done(std::move(*response));
    else
      done(std::get<http::ExclusiveStep>(step)());
  }

 private:
  std::optional<std::string> body_;
};

// What the head's verdict comes to, the way the sessions take it.
http::Response settle(http::HeadVerdict verdict, std::optional<std::string> body = "") {
  ImmediateIo io(std::move(body));
  // Because ImmediateIo calls back synchronously, reply is set before resolve_request returns. If
  // it is not, the test fails and a default Response is returned.
  std::optional<http::Response> reply;
  http::resolve_request(std::move(verdict), io,
                        [&reply](http::Response response) { reply = std::move(response); });
  EXPECT_TRUE(reply) << "no reply";
  return reply.value_or(http::Response{});
}

struct Request {
  std::string method;
  std::string target;
  std::vector<http::HeaderView> headers = {};
};

// Returns the verdict unresolved, so a test can inspect which variant it is, as the third test
// does.
http::HeadVerdict judge(const http::RequestHandler& filter, const Request& request) {
  http::RequestHead head;
  head.method = request.method;
  head.target = request.target;
  head.headers = request.headers;
  return filter.on_head(head);
}

// The 8 is the length of the prefix "code":" that is searched for. A body such as
// {"code":"notFound"} gives notFound, and a body without the prefix, like the plain-text ping
// failure, gives an empty string.
std::string code_of(const http::Response& response) {
  const auto at = response.body.find("\"code\":\"");
  return at == std::string::npos
             ? ""
             : response.body.substr(at + 8, response.body.find('"', at + 8) - at - 8);
}

TEST(Routes, PrecedenceOfGuardPathAndMethod) {
  RecordingCore core;
  const auto filter = routes(core);
  struct Case {
    Request request;
    unsigned status;
    std::string code;
  };
  const Case cases[] = {
      // No route has the path: 404 only when every route says so.
      {{"GET", "/nothing"}, 404, "notFound"},
      {{"GET", "/"}, 404, "notFound"},
      {{"GET", "/Ping"}, 404, "notFound"},
      // One route has the path: its method refusal wins over the others' 404.
      {{"POST", "/logs"}, 405, "invalidRequest"},
      {{"GET", "/start"}, 405, "invalidRequest"},
      {{"HEAD", "/ping?coreSha256=x"}, 405, "invalidRequest"},
      {{"get", "/logs"}, 405, "invalidRequest"},
      // The guard comes before any route, so also before a 404.
      {{"GET", "/nothing", {{"origin", "null"}}}, 403, "invalidRequest"},
      {{"POST", "/logs", {{"host", "example.com"}}}, 403, "invalidRequest"},
      {{"GET", "/nothing", {{"origin", "\xC3\xA9"}}}, 400, "invalidRequest"},
      // A route's own steps, in their order.
      {{"GET", "/ping"}, 400, "invalidRequest"},
      {{"POST", "/stop"}, 411, "invalidRequest"},
      {{"POST", "/stop", {{"content-length", "4097"}, {"content-type", "text/plain"}}},
       413,
       "invalidRequest"},
      {{"POST", "/start", {{"content-length", "2"}, {"content-type", "text/plain"}}},
       500,
       "internalError"},
  };
  for (const auto& c : cases) {
    const auto response = settle(judge(*filter, c.request));
    EXPECT_EQ(response.status, c.status) << c.request.method << " " << c.request.target;
    EXPECT_EQ(code_of(response), c.code) << c.request.method << " " << c.request.target;
  }
  // Every case in the table stops before a Core operation, even the 500 for /start, so calls must
  // still be empty.
  EXPECT_TRUE(core.calls.empty());
}

TEST(Routes, AcceptedRequestsReachTheCoreOperationsAsDecoded) {
  RecordingCore core;
  const auto filter = routes(core);
  const std::string session = "0123456789abcdef0123456789abcdef";
  const std::string start_body =
      R"({"address":"/tmp/KorvaneVeskSocket_1.sock","sessionId":")" + session + "\"}";
  const std::string stop_body = R"(["x"])";
  const std::string length = std::to_string(start_body.size());
  const std::string stop_length = std::to_string(stop_body.size());
  // The trailing slash, the percent-escaped letter in the parameter name and the + in the value
  // are all accepted; the recorded "ping a b" shows that + became a space.
  EXPECT_EQ(settle(judge(*filter, {"GET", "/ping/?core%53ha256=a+b"})).status, 203u);
  EXPECT_EQ(
      settle(judge(*filter, {"POST", "/start", {{"content-length", length}}}), start_body).status,
      201u);
  // The stop body is a JSON array whose single element becomes the session id, recorded as "stop
  // x". A content type carrying a charset parameter is accepted.
  EXPECT_EQ(settle(judge(*filter, {"POST",
                                   "/stop",
                                   {{"content-length", stop_length},
                                    {"content-type", "application/json; charset=utf-8"}}}),
                   stop_body)
                .status,
            202u);
  // The order of calls follows the order of requests because each settle completes before the next
  // request is judged.
  EXPECT_EQ(core.calls,
            (std::vector<std::string>{"ping a b", "start /tmp/KorvaneVeskSocket_1.sock " + session,
                                      "stop x"}));

  // A body that cannot be read or decoded never reaches them.
  core.calls.clear();
  const Request stop{"POST", "/stop", {{"content-length", "2"}}};
  const auto unreadable = settle(judge(*filter, stop), std::nullopt);
  EXPECT_EQ(unreadable.status, 500u);
  // The two-byte "{}" matches the declared content-length but not the array form stop decodes, so
  // it is refused with 400 and never reaches the core.
  const auto undecodable = settle(judge(*filter, stop), "{}");
  EXPECT_EQ(undecodable.status, 400u);
  EXPECT_EQ(code_of(undecodable), "invalidRequest");
  EXPECT_TRUE(core.calls.empty());
}

TEST(Routes, ATaskThatFailsGetsItsRoutesReply) {
  RecordingCore core;
  const auto filter = routes(core);
  // A ping verdict is BlockingWork straight away, with no body read in front of it.
  const auto verdict = judge(*filter, {"GET", "/ping?coreSha256=x"});
  const auto& work = std::get<http::BlockingWork>(verdict);
  // on_failure turns a task's failure reason into the route's reply. For ping that is a 409 with
  // plain text, while stop below gives a 500 JSON error with code internalError.
  const auto ping = work.on_failure("cancelled");
  EXPECT_EQ(ping.status, 409u);
  EXPECT_EQ(ping.body, "Helper ping task failed: cancelled");
  // stop first yields ReadBody. Calling then with a decodable body produces the BlockingWork whose
  // failure reply is checked.
  const auto read =
      std::get<http::ReadBody>(judge(*filter, {"POST", "/stop", {{"content-length", "2"}}}));
  const auto stop = std::get<http::BlockingWork>(read.then(R"(["x"])")).on_failure("cancelled");
  EXPECT_EQ(stop.status, 500u);
  EXPECT_EQ(stop.body, R"({"code":"internalError","message":"Core stop task failed: cancelled"})");
}

}  // namespace
}  // namespace service::hub
