#pragma once
// Arguments several call exports read the same way: the status code of a
// refusal and a session description the host answers with.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

// 300 to 699: a 1xx or 2xx would answer what the export refuses.
Result<core::StatusCode, ApiError> refusal_status(uint32_t status_code);

// A description is bytes, not text: no UTF-8 check; none when the length is 0.
Result<std::optional<core::SharedBytes>, ApiError> read_answer_sdp(const uint8_t* sdp, size_t sdp_len);

}  // namespace tovrek::ffi
