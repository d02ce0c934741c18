/*
 * Checks a refusal's status code and copies the host's answer description into shared bytes,
 * before either reaches a call command.
 */
#include "tovrek-ffi/call/call_arguments.hpp"

#include <memory>

#include "tovrek-ffi/runtime/arguments.hpp"

namespace tovrek::ffi {

Result<core::StatusCode, ApiError> refusal_status(uint32_t status_code) {
  // Two tests give two messages: 99 and 700 are no status code at all, while 200 is one but
  // refuses nothing.
  if (status_code < 100 || status_code > 699) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is not a SIP status code", status_code));
  }
  if (status_code < 300) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "{} does not refuse anything: a refusal is 300 to 699", status_code));
  }
  // The value is at most 699 here, so the narrowing loses nothing.
  return core::StatusCode(static_cast<uint16_t>(status_code));
}

Result<std::optional<core::SharedBytes>, ApiError> read_answer_sdp(const uint8_t* sdp, size_t sdp_len) {
  auto bytes = read_bytes_argument(sdp, sdp_len, "sdp");
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<core::SharedBytes>{};
  // Copied, so the description outlives the host's buffer.
  return std::optional<core::SharedBytes>{std::make_shared<const Bytes>((*bytes)->begin(), (*bytes)->end())};
}

}  // namespace tovrek::ffi
