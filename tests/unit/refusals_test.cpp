/*
 * Checks how refusals combine and map to HTTP statuses, the compact JSON encoding of the hub's
 * responses, and the ping reply with its protocol header.
 */
#include "service/hub/refusals.hpp"

#include <gtest/gtest.h>

namespace service::hub {
namespace {

// Returns the value of the first header with exactly this name, or "-" when there is none, so a
// missing header fails the comparison readably.
std::string header(const http::Response& response, std::string_view name) {
  for (const auto& h : response.headers) {
    if (h.name == name)
      return h.value;
  }
  return "-";
}

TEST(Refusal, NotFoundYieldsToAnyOtherKindAndTheOrderDecides) {
  using enum RefusalKind;
  const Refusal not_found(NotFound);
  EXPECT_TRUE(not_found.combined_with(Refusal(NotFound)).only_not_found());
  // NotFound combined with MethodNotAllowed, on either side, leaves only MethodNotAllowed, which
  // maps to 405.
  const auto method = not_found.combined_with(Refusal(MethodNotAllowed)).combined_with(not_found);
  EXPECT_EQ(method.causes(), std::vector<RefusalKind>{MethodNotAllowed});
  EXPECT_EQ(handle_rejection(method).status, 405u);
  // Two kinds: the table's order picks, not the routes' order.
  const auto both = Refusal(MethodNotAllowed).combined_with(Refusal(LengthRequired));
  // The routes combine MethodNotAllowed first, yet 411 wins, so the rank comes from a fixed order
  // of kinds.
  EXPECT_EQ(handle_rejection(both).status, 411u);
}

TEST(JsonEncoding, CompactInTableOrderWithoutAbsentMembers) {
  // The absent reason is left out, not written as null.
  EXPECT_EQ(encode(StopResponse{"s", true, std::nullopt}), R"({"sessionId":"s","stopped":true})");
  EXPECT_EQ(encode(StopResponse{"s", false, "notRunning"}),
            R"({"sessionId":"s","stopped":false,"reason":"notRunning"})");
  // 4294967295 is the largest 32-bit unsigned value and is written as a plain number.
  EXPECT_EQ(encode(StartResponse{"s", 4294967295u}), R"({"sessionId":"s","pid":4294967295})");
  EXPECT_EQ(encode(ErrorResponse{"processLaunchFailed", "Permission denied (os error 13)",
                                 ErrorDetails{13}}),
            R"j({"code":"processLaunchFailed","message":"Permission denied (os error 13)",)j"
            R"j("details":{"osError":13}})j");
  EXPECT_EQ(
      encode(ErrorResponse{"c", "\"\\\n\x01/\xC3\xA9", ErrorDetails{-2}}),
      "{\"code\":\"c\",\"message\":\"\\\"\\\\\\n\\u0001/\xC3\xA9\",\"details\":{\"osError\":-2}}");
}

TEST(PingResponse, CarriesTheProtocolHeaderEitherWay) {
  const auto ok = ping_response(Result<std::string>(boost::system::in_place_value, "/opt/h\xFF"));
  EXPECT_EQ(ok.status, 200u);
  // The invalid byte in the path is replaced by U+FFFD, written as EF BF BD in UTF-8.
  EXPECT_EQ(ok.body, "/opt/h\xEF\xBF\xBD");
  EXPECT_EQ(header(ok, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(ok, "x-korvane-helper-protocol"), "6");
  const auto failed = ping_response(Error("No such file or directory (os error 2)"));
  // A failed lookup gives 409 with the error text as the body, and the protocol header is still
  // set.
  EXPECT_EQ(failed.status, 409u);
  EXPECT_EQ(failed.body, "No such file or directory (os error 2)");
  EXPECT_EQ(header(failed, "x-korvane-helper-protocol"), "6");
}

}  // namespace
}  // namespace service::hub
