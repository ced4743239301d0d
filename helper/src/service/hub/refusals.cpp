/*
 * Records why a request was refused and maps that to one JSON error reply. A Refusal holds a list
 * of kinds: routes merge their refusals with combined_with, and handle_rejection picks the reply.
 */
#include "service/hub/refusals.hpp"

#include <algorithm>

namespace service::hub {

// Also true for an empty list, because all_of holds vacuously.
bool Refusal::only_not_found() const {
  return std::all_of(causes_.begin(), causes_.end(),
                     [](RefusalKind kind) { return kind == RefusalKind::NotFound; });
}

bool Refusal::holds(RefusalKind kind) const {
  return std::find(causes_.begin(), causes_.end(), kind) != causes_.end();
}

// A refusal of only NotFound yields to the other side, so NotFound combined with MethodNotAllowed
// gives MethodNotAllowed. Two substantive refusals keep both lists, the earlier one first.
Refusal Refusal::combined_with(const Refusal& later) const {
  if (later.only_not_found())
    return *this;
  if (only_not_found())
    return later;
  Refusal both = *this;
  both.causes_.insert(both.causes_.end(), later.causes_.begin(), later.causes_.end());
  return both;
}

http::Response error_response(std::string code, std::string message, unsigned status) {
  return json_response(ErrorResponse{std::move(code), std::move(message), std::nullopt}, status);
}

// Kinds are tested in a fixed priority, so a refusal holding several gets the reply of the first
// one tested here. ForbiddenClient and PayloadTooLarge also close the connection.
http::Response handle_rejection(const Refusal& refusal) {
  using enum RefusalKind;
  if (refusal.only_not_found())
    return error_response("notFound", "Helper endpoint not found", 404);
  if (refusal.holds(ForbiddenClient)) {
    auto response = error_response("invalidRequest",
                                   "browser origins and non-local hosts are not allowed", 403);
    response.close_connection = true;
    return response;
  }
  if (refusal.holds(InvalidQuery)) {
    auto response = error_response("invalidRequest", "invalid ping query", 400);
    set_protocol_header(response);
    return response;
  }
  if (refusal.holds(BodyDeserializeError)) {
    return error_response("invalidRequest", "invalid JSON request body", 400);
  }
  if (refusal.holds(PayloadTooLarge)) {
    auto response = error_response(
        "invalidRequest", "request body exceeds " + std::to_string(MAX_BODY_BYTES) + " bytes", 413);
    response.close_connection = true;
    return response;
  }
  if (refusal.holds(LengthRequired)) {
    return error_response("invalidRequest", "request body length is required", 411);
  }
  if (refusal.holds(InvalidHeader)) {
    return error_response("invalidRequest", "invalid request header", 400);
  }
  if (refusal.holds(MethodNotAllowed)) {
    return error_response("invalidRequest", "Helper endpoint does not accept this method", 405);
  }
  // Any kind not tested above ends here.
  return error_response("internalError", "unhandled Helper request rejection", 500);
}

}  // namespace service::hub
