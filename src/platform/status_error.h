// The error for a reply outside 2xx: what the service said, on one line,
// with no secret the run holds.
#pragma once

#include "platform/error.h"
#include "platform/http.h"

#include <nlohmann/json_fwd.hpp>

namespace platform {

// "HTTP 404 (NOT_FOUND): <the service's message>" for a Google error body,
// "HTTP 400: invalid_grant: <description>" for an OAuth one, else
// "HTTP 502: <printable excerpt>". A body nested too deeply or holding too
// many values to be read as JSON is shown as text.
Error StatusError(const HttpResponse& response);

// The error of a long-running operation that ended in failure, from the
// google.rpc.Status it carries ({"code": 6, "message": "..."}):
// "operation failed with code 6: <message>", the message shown as
// StatusError shows the service's, either part left out when absent.
Error OperationError(const nlohmann::json& status);

}  // namespace platform
