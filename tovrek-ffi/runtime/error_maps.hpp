#pragma once
// The statuses the user agent's and the media layer's refusals reach the
// host with; the message is the error's own text.
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::ffi {

ApiError agent_error_to_status(const ua::Error& error);
ApiError engine_error_to_status(const session::MediaError& error);

}  // namespace tovrek::ffi
