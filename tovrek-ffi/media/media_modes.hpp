#pragma once
// The ABI's numbers of the SRTP and ICE modes, which a stack's defaults and a
// call's own settings both carry.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek/session/media_profile.hpp"

namespace tovrek::ffi {

// TovrekSrtp 1..7 (0 and anything else: none).
std::optional<session::SrtpPolicy> srtp_mode_from_abi(uint32_t value);
// TovrekIce 1..4 (0 and anything else: none).
std::optional<session::IcePolicy> ice_mode_from_abi(uint32_t value);
// NotOffered, Offered, BestEffort, Required, DtlsOffered, DtlsRequired, DtlsOrSdes.
std::string_view srtp_mode_name(session::SrtpPolicy mode);

}  // namespace tovrek::ffi
