/*
 * Maps the ABI's mode numbers to the session's policies, and SRTP policies to their names, without
 * keeping any state. A number that stands for no mode gives nullopt, which leaves the refusal to
 * the caller.
 */
#include "tovrek-ffi/media/media_modes.hpp"

namespace tovrek::ffi {

std::optional<session::SrtpPolicy> srtp_mode_from_abi(uint32_t value) {
  using P = session::SrtpPolicy;
  switch (value) {
    case TOVREK_SRTP_NOT_OFFERED: return P::NotOffered;
    case TOVREK_SRTP_OFFERED: return P::Offered;
    case TOVREK_SRTP_REQUIRED: return P::Required;
    case TOVREK_SRTP_DTLS: return P::Dtls;
    case TOVREK_SRTP_DTLS_REQUIRED: return P::DtlsRequired;
    case TOVREK_SRTP_DTLS_OR_SDES: return P::DtlsOrSdes;
    case TOVREK_SRTP_SDES_ON_AVP: return P::BestEffort;
    default: return std::nullopt;
  }
}

std::optional<session::IcePolicy> ice_mode_from_abi(uint32_t value) {
  if (value == 0 || value > TOVREK_ICE_LITE) return std::nullopt;
  // The ABI counts from 1 so that 0 can mean none: 1 becomes policy 0 and 4 becomes 3. The cast
  // relies on both enums keeping the same order.
  return static_cast<session::IcePolicy>(value - 1);
}

std::string_view srtp_mode_name(session::SrtpPolicy mode) {
  using P = session::SrtpPolicy;
  switch (mode) {
    case P::NotOffered: return "NotOffered";
    case P::Offered: return "Offered";
    case P::BestEffort: return "BestEffort";
    case P::Required: return "Required";
    case P::Dtls: return "DtlsOffered";
    case P::DtlsRequired: return "DtlsRequired";
    case P::DtlsOrSdes: return "DtlsOrSdes";
  }
  return "";
}

}  // namespace tovrek::ffi
