#pragma once
// One call's datagrams between the host and its media session. A received
// datagram goes to ICE first (STUN checks and responses, TURN data), then by
// its first byte (RFC 7983) to the DTLS flows, the RTCP side or the RTP
// stream; what leaves goes along the call's current path: the ICE agent's
// selected pair or relay, the lite responder's nominated pair, or plain UDP.
// Every operation runs with the session locked by its caller, never blocks
// and takes the time from its caller.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovrek-audio/linked_session.hpp"
#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-rtp/rtcp/stream_rtcp.hpp"
#include "tovrek-rtp/stream/types.hpp"
#include "tovrek/session/ice_setup.hpp"

namespace tovrek::session {

struct MediaSession;

// What one received datagram came to; the values are the ones the host reads.
struct ReceiveOutcome {
  enum class Kind : uint8_t {
    TakenByIce = 0,
    Rtp = 1,
    Refused = 2,  // `refused`: the RTP stream's reason (wrong source for DTLS and ICE refusals)
    Rtcp = 3,
    RtcpBye = 4,
    RtcpRefused = 5,  // `rtcp`
    Dtls = 6,
    NotKeyed = 7,
  };
  Kind kind = Kind::TakenByIce;
  rtp::RtpReceiveOutcome refused;
  rtp::RtcpReceiveOutcome rtcp;

  static ReceiveOutcome of(Kind kind) { return ReceiveOutcome{kind, {}, {}}; }
  static ReceiveOutcome refusal(rtp::RtpReceiveOutcome why) { return ReceiveOutcome{Kind::Refused, why, {}}; }
  bool operator==(const ReceiveOutcome&) const = default;
};

// Which of the session's packet buffers a packet is sent from.
enum class PacketKind : uint8_t { Rtp, Rtcp, Dtls };

// Transports of an outgoing packet: a UDP datagram from the media socket, or
// bytes on the stream to a TURN server.
inline constexpr uint8_t kPacketUdp = 0;
inline constexpr uint8_t kPacketTurnStream = 1;

// A datagram a relayed agent still sends when its relays are given back.
struct CallTransmit {
  SocketAddress destination;
  uint8_t transport = kPacketUdp;
  Bytes bytes;
};

// The body of tovrek_media_receive. SRTP decrypts in place, so the bytes change.
ReceiveOutcome media_receive(MediaSession& session, std::span<uint8_t> datagram, const SocketAddress& source,
                             Instant now);
// What remains of a datagram after ICE: DTLS, RTCP or RTP.
ReceiveOutcome dispatch_datagram(MediaSession& session, std::span<uint8_t> datagram, const SocketAddress& source,
                                 Instant now);
// Takes what the ICE side reported: the chosen path, a lost one.
void apply_ice_events(MediaSession& session);

// The first `length` bytes of the kind's buffer along the current path; none
// without a path, and none for a length past the buffer. The bytes stay valid
// until the next operation on the session.
std::optional<audio::SessionPacket> send_packet(MediaSession& session, PacketKind kind, size_t length,
                                                const SocketAddress& destination, Instant now);

// The body of tovrek_media_poll_transmit: the next ICE datagram, else once a
// path exists the next DTLS datagram (a renewal's first).
std::optional<audio::SessionPacket> media_poll_transmit(MediaSession& session, Instant now);
// The body of tovrek_media_poll_rtcp: the next report when it is due.
std::optional<audio::SessionPacket> media_poll_rtcp(MediaSession& session, Instant now);
// Whether the agreement sends RTCP anywhere.
bool rtcp_has_destination(const MediaSession& session);
// The RTP side's last act at the call's end: a digit still being received is
// reported, digits waiting to be sent are dropped, and a BYE goes out.
std::optional<audio::SessionPacket> flush_rtcp(MediaSession& session, Instant now);

// Gives back the agent's relays and collects what it then sends.
std::vector<CallTransmit> media_ice_adopt_relays(SessionIce& ice, Instant now);

// The far end's receiver report as the Opus encoder's expected loss:
// smoothed down, at most 30.
uint32_t smoothed_loss_percent(std::optional<uint32_t> previous, uint8_t fraction_lost);

// The session's wall clock at `now` as a 64-bit NTP timestamp; without a
// wall clock, the time since the session started.
uint64_t ntp_at(const MediaSession& session, Instant now);

}  // namespace tovrek::session
