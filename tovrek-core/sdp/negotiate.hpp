#pragma once
// What an offer and its answer agreed for one stream, read from our description
// and the peer's side by side: addresses, codec, telephone events, where RTCP
// goes, the keys, the XR request and the direction this end may use.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-core/sdp/crypto.hpp"
#include "tovrek-core/sdp/model.hpp"

namespace tovrek::core::sdp {

struct RtcpPlan {
  struct Separate {
    SocketAddress local;
    SocketAddress remote;
    bool operator==(const Separate&) const = default;
  };
  struct Muxed {
    bool operator==(const Muxed&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  std::variant<Separate, Muxed, Off> value;
  bool operator==(const RtcpPlan&) const = default;
};

struct StreamKeys {
  struct Plain {
    bool operator==(const Plain&) const = default;
  };
  struct Sdes {
    CryptoAttribute ours;
    CryptoAttribute theirs;
    bool operator==(const Sdes&) const = default;
  };
  struct Dtls {
    std::vector<std::string> fingerprints;
    std::optional<std::string> setup;
    bool operator==(const Dtls&) const = default;
  };
  std::variant<Plain, Sdes, Dtls> value;
  bool operator==(const StreamKeys&) const = default;
};

struct NegotiatedStream {
  SocketAddress local_address;   // where this end receives RTP
  SocketAddress remote_address;  // where the peer receives RTP
  Rtpmap codec;                  // its payload type is the peer's number
  std::optional<std::string> codec_fmtp;
  uint8_t local_payload_type = 0;  // our number for the codec
  std::optional<uint8_t> telephone_event_remote;
  std::optional<uint8_t> telephone_event_local;
  RtcpPlan rtcp;
  StreamKeys keys;
  bool xr_voip_metrics = false;  // the peer asks for RTCP XR VoIP metrics
  Direction direction = Direction::SendRecv;
  bool operator==(const NegotiatedStream&) const = default;
};

// (our payload type, the peer's) for every format both sides can use, in the peer's order.
std::vector<std::pair<uint8_t, uint8_t>> match_formats(const MediaDescription& ours, const MediaDescription& peer);

struct FirstCodec {
  Rtpmap codec;
  std::optional<std::string> fmtp;
  uint8_t local_payload_type = 0;
};
// The first pair that names a codec (comfort noise and telephone events skipped).
std::optional<FirstCodec> first_codec(const MediaDescription& ours, const MediaDescription& peer,
                                      const std::vector<std::pair<uint8_t, uint8_t>>& pairs);
// The telephone-event pair at this clock rate, else the first one.
std::optional<std::pair<uint8_t, uint8_t>> telephone_event_pair(const MediaDescription& ours,
                                                                const MediaDescription& peer,
                                                                const std::vector<std::pair<uint8_t, uint8_t>>& pairs,
                                                                uint32_t clock_rate);
Result<SocketAddress, SdpError> stream_address(const std::optional<Connection>& media_connection,
                                               const std::optional<Connection>& session_connection, uint16_t port,
                                               size_t index);
// RFC 3605: a=rtcp, else the RTP port plus one.
std::optional<SocketAddress> rtcp_address(const std::vector<Attribute>& attributes, const SocketAddress& rtp);
RtcpPlan rtcp_plan(const SessionDescription& our_session, const MediaDescription& ours, const SocketAddress& our_rtp,
                   const SessionDescription& peer_session, const MediaDescription& peer,
                   const SocketAddress& peer_rtp);
Result<StreamKeys, SdpError> stream_keys(const MediaDescription& ours, const std::vector<Attribute>& peer_session,
                                         const MediaDescription& peer, size_t index);
// The crypto attributes that read, in order; unreadable ones skipped.
std::vector<CryptoAttribute> crypto_attributes(const MediaDescription& media);
// The values of every attribute of this name, valueless ones skipped.
std::vector<std::string> attribute_values(const std::vector<Attribute>& attributes, std::string_view name);

}  // namespace tovrek::core::sdp
