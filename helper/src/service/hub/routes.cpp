/*
 * Sends each request head to one of four routes by path and method. RouteFilter applies the
 * request guard first, then tries every route whose path matches. A route returns either a
 * HeadVerdict (a direct reply, a body read or blocking work) or a Refusal, and refusals are merged
 * before handle_rejection turns them into a reply. The CoreOperations given to routes is held and
 * captured by reference, so it must outlive the handler and the work it hands out.
 */
#include "service/hub/routes.hpp"

#include "service/hub/log_buffer.hpp"
#include "service/hub/protocol.hpp"
#include "service/hub/refusals.hpp"
#include "service/hub/request_decoding.hpp"
#include "service/hub/request_guard.hpp"

#include <optional>
#include <string_view>
#include <variant>

namespace service::hub {

namespace {

http::Response get_logs() {
  http::Response response;
  response.status = 200;
  response.body = read_logs();
  response.set_header("content-type", TEXT_CONTENT_TYPE);
  response.set_header("cache-control", "no-store");
  return response;
}

using http::HeadVerdict;
using http::RequestHead;

// A route either answers the request or refuses it at its first failing step.
using RouteOutcome = std::variant<HeadVerdict, Refusal>;

struct Route {
  std::string_view name;
  std::string_view method;
  // Once path and method match: read the route's input and hand the work on.
  RouteOutcome (*accept)(const RequestHead& head, const CoreOperations& core);
};

// A ping looks at two paths and opens one file: brief work.
http::BlockingWork ping_request(const CoreOperations& core, PingParams params) {
  // The work captures core by reference and params by value. If the task fails, the result is a
  // 409 ping reply with the protocol header, like other ping failures.
  return {[&core, params = std::move(params)] { return http::Response(core.ping(params)); },
          [](const std::string& error) {
            return ping_response(Error("Helper ping task failed: " + error));
          },
          true};
}

// The CoreOperations member to call is a template argument, so one function serves both start and
// stop. Its result, a response or an ExclusiveStep, is passed on unchanged, and a task failure
// becomes a 500 reply naming the task.
template <class Params, CoreStep (CoreOperations::*operation)(const Params&) const>
http::BlockingWork core_request(const CoreOperations& core, Params params, const char* task) {
  return {
      [&core, params = std::move(params)]() -> std::variant<http::Response, http::ExclusiveStep> {
        return (core.*operation)(params);
      },
      [task](const std::string& error) {
        return error_response("internalError", std::string(task) + " task failed: " + error, 500);
      }};
}

RouteOutcome accept_ping(const RequestHead& head, const CoreOperations& core) {
  auto params = read_ping_query(head.target);
  if (!params)
    return Refusal(RefusalKind::InvalidQuery);
  return HeadVerdict(ping_request(core, std::move(*params)));
}

// The checks of the two POST routes before the body, and the body's decoding.
template <class Params, std::optional<Params> (*decode)(std::string_view),
          CoreStep (CoreOperations::*operation)(const Params&) const>
RouteOutcome accept_json(const RequestHead& head, const CoreOperations& core, const char* task) {
  // The length checks run first, so a bad length is refused before the media type is examined, and
  // the body is read only after both checks pass. The cast cannot lose a value, because the length
  // is at most MAX_BODY_BYTES.
  const auto length = read_content_length(head);
  if (const auto* refused = std::get_if<RefusalKind>(&length))
    return Refusal(*refused);
  if (!content_type_is_json(head))
    return Refusal(RefusalKind::UnsupportedMediaType);
  http::ReadBody read;
  read.length = static_cast<std::size_t>(std::get<std::uint64_t>(length));
  // Runs once the body has arrived. A failed read and an undecodable body each get their own
  // refusal reply; otherwise the decoded parameters go on to the core operation.
  read.then = [&core, task](std::optional<std::string> body) -> http::Answer {
    if (!body)
      return handle_rejection(Refusal(RefusalKind::BodyReadError));
    auto params = decode(*body);
    if (!params)
      return handle_rejection(Refusal(RefusalKind::BodyDeserializeError));
    return core_request<Params, operation>(core, std::move(*params), task);
  };
  return HeadVerdict(std::move(read));
}

RouteOutcome accept_start(const RequestHead& head, const CoreOperations& core) {
  return accept_json<StartParams, &decode_start_params, &CoreOperations::start>(head, core,
                                                                                "Core start");
}

RouteOutcome accept_stop(const RequestHead& head, const CoreOperations& core) {
  return accept_json<StopParams, &decode_stop_params, &CoreOperations::stop>(head, core,
                                                                             "Core stop");
}

RouteOutcome accept_logs(const RequestHead&, const CoreOperations&) {
  return HeadVerdict(get_logs());
}

// Each name appears once, and on_head tries the routes in this order.
constexpr Route ROUTES[] = {
    {"ping", "GET", &accept_ping},
    {"start", "POST", &accept_start},
    {"stop", "POST", &accept_stop},
    {"logs", "GET", &accept_logs},
};

RouteOutcome try_route(const Route& route, const RequestHead& head, const CoreOperations& core) {
  // A matching path with a different method refuses with MethodNotAllowed, so "PUT /start" gets
  // 405.
  if (head.method != route.method)
    return Refusal(RefusalKind::MethodNotAllowed);
  return route.accept(head, core);
}

class RouteFilter final : public http::RequestHandler {
 public:
  explicit RouteFilter(const CoreOperations& core) : core_(core) {}

  HeadVerdict on_head(const RequestHead& head) const override {
    if (auto refused = check_request_guard(head))
      return handle_rejection(Refusal(*refused));
    // A route of another path has only NotFound to say, which yields to
    // whatever a route of this path says.
    const auto path = request_path(head.target);
    std::optional<Refusal> refusal;
    for (const auto& route : ROUTES) {
      if (!path_matches(path, route.name))
        continue;
      // The first route that returns a verdict answers. Otherwise the refusals are merged, and a
      // path that no route matches falls back to NotFound, which gives 404.
      RouteOutcome outcome = try_route(route, head, core_);
      if (auto* verdict = std::get_if<HeadVerdict>(&outcome))
        return std::move(*verdict);
      const auto& refused = std::get<Refusal>(outcome);
      refusal = refusal ? refusal->combined_with(refused) : refused;
    }
    return handle_rejection(refusal ? *refusal : Refusal(RefusalKind::NotFound));
  }

 private:
  const CoreOperations& core_;
};

}  // namespace

std::shared_ptr<const http::RequestHandler> routes(const CoreOperations& core) {
  return std::make_shared<const RouteFilter>(core);
}

}  // namespace service::hub
