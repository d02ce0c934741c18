#pragma once
// What a call's offers and answers are written from: its codec order, the
// offer toggles and its SRTP and ICE policies.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek/session/codec.hpp"

namespace tovrek::session {

// ABI `srtp` values 1, 2, 7, 3, 4, 5, 6 in this order.
enum class SrtpPolicy : uint8_t { NotOffered, Offered, BestEffort, Required, Dtls, DtlsRequired, DtlsOrSdes };
// ABI `ice` values 1 to 4.
enum class IcePolicy : uint8_t { Off, Offered, Required, Lite };

// The policies under which a call takes no media that is not encrypted.
inline bool srtp_required(SrtpPolicy p) {
  return p == SrtpPolicy::Required || p == SrtpPolicy::DtlsRequired || p == SrtpPolicy::DtlsOrSdes;
}

struct MediaProfile {
  std::vector<Codec> codecs;  // preference order
  bool offer_dtmf = true;
  bool offer_rtcp_mux = false;
  bool g729_annex_b = true;
  bool feedback = false;  // AVPF with Generic NACK and reduced-size RTCP
  bool rtcp_xr = false;   // VoIP metrics reports
  IcePolicy ice_policy = IcePolicy::Off;
  SrtpPolicy srtp_policy = SrtpPolicy::NotOffered;
  std::optional<std::vector<core::SrtpSuite>> srtp_suites;  // none: every suite, default order

  // ICE always multiplexes RTCP.
  bool rtcp_mux_wanted() const { return offer_rtcp_mux || ice_policy != IcePolicy::Off; }
};

}  // namespace tovrek::session
