#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lines.hpp"
#include "tovrek-core/sdp/negotiate.hpp"

namespace tovrek::core::sdp {
namespace {

using testing::lines;
using K = SdpErrorKind;

constexpr const char* kKeyA = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
constexpr const char* kKeyB = "MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm";
constexpr const char* kKeyC = "QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5";

SessionDescription negotiate_read(std::string_view body) {
  auto r = SdpLimits::default_parse(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error())) << body;
  return r ? *r : SessionDescription{};
}

// One side: a session at `address` with one media section of these lines.
SessionDescription side(std::string_view address, std::initializer_list<std::string_view> media,
                        std::initializer_list<std::string_view> session = {}) {
  std::string body = lines({"v=0", "o=- 1 1 IN IP4 192.0.2.250", "s=-"});
  body += fmt::format("c=IN IP4 {}\r\n", address);
  for (auto l : session)
    if (!l.starts_with("a=")) body += std::string(l) + "\r\n";
  body += "t=0 0\r\n";
  for (auto l : session)
    if (l.starts_with("a=")) body += std::string(l) + "\r\n";
  body += lines(media);
  return negotiate_read(body);
}

NegotiatedStream agreed(const SessionDescription& ours, const SessionDescription& peer) {
  auto r = MediaDescription::negotiated(ours, peer, 0);
  EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
  EXPECT_TRUE(r && r->has_value());
  return r && *r ? **r : NegotiatedStream{};
}

SdpError refusal(const SessionDescription& ours, const SessionDescription& peer, size_t index = 0) {
  auto r = MediaDescription::negotiated(ours, peer, index);
  EXPECT_FALSE(r.has_value());
  return r ? SdpError{} : r.error();
}

TEST(Negotiated, StaticFormatsPairInThePeersOrder) {
  auto ours = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0 8 101", "a=rtpmap:101 telephone-event/8000"});
  auto peer = side("192.0.2.2", {"m=audio 5000 RTP/AVP 8 0 101", "a=rtpmap:101 telephone-event/8000",
                                 "a=fmtp:101 0-15"});
  EXPECT_EQ(match_formats(ours.media[0], peer.media[0]),
            (std::vector<std::pair<uint8_t, uint8_t>>{{8, 8}, {0, 0}, {101, 101}}));
  auto n = agreed(ours, peer);
  EXPECT_EQ(n.codec, (Rtpmap{8, "PCMA", 8000, std::nullopt}));
  EXPECT_EQ(n.local_payload_type, 8);
  EXPECT_EQ(n.local_address, SocketAddress(*IpAddress::parse("192.0.2.1"), 4000));
  EXPECT_EQ(n.remote_address, SocketAddress(*IpAddress::parse("192.0.2.2"), 5000));
  EXPECT_EQ(n.telephone_event_local, uint8_t{101});
  EXPECT_EQ(n.telephone_event_remote, uint8_t{101});
  EXPECT_EQ(n.direction, Direction::SendRecv);
  EXPECT_EQ(n.keys, StreamKeys{StreamKeys::Plain{}});
  EXPECT_EQ(n.rtcp, (RtcpPlan{RtcpPlan::Separate{SocketAddress(*IpAddress::parse("192.0.2.1"), 4001),
                                                 SocketAddress(*IpAddress::parse("192.0.2.2"), 5001)}}));
  // A static number with neither rtpmap nor static entry is skipped.
  auto odd = side("192.0.2.2", {"m=audio 5000 RTP/AVP 19 0"});
  auto ours_odd = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0 19"});
  EXPECT_EQ(agreed(ours_odd, odd).codec.encoding, "PCMU");
}

TEST(Negotiated, DynamicFormatsPairByEncoding) {
  auto ours = side("192.0.2.1", {"m=audio 4000 RTP/AVP 96 97 98", "a=rtpmap:96 opus/48000/2",
                                 "a=rtpmap:97 telephone-event/8000", "a=rtpmap:98 telephone-event/48000",
                                 "a=fmtp:96 useinbandfec=1"});
  auto peer = side("192.0.2.2", {"m=audio 5000 RTP/AVP 111 101", "a=rtpmap:111 OPUS/48000/2",
                                 "a=rtpmap:101 telephone-event/8000"});
  EXPECT_EQ(match_formats(ours.media[0], peer.media[0]),
            (std::vector<std::pair<uint8_t, uint8_t>>{{96, 111}, {97, 101}}));
  auto n = agreed(ours, peer);
  EXPECT_EQ(n.codec.payload_type, 111);
  EXPECT_EQ(n.local_payload_type, 96);
  EXPECT_EQ(n.codec_fmtp, "useinbandfec=1");  // ours, the peer gave none
  // At 48000 the telephone-event pair whose rate matches is missing; the first one is taken.
  EXPECT_EQ(n.telephone_event_local, uint8_t{97});
  EXPECT_EQ(n.telephone_event_remote, uint8_t{101});

  // An absent channel count counts as 1.
  auto mono = side("192.0.2.1", {"m=audio 4000 RTP/AVP 96", "a=rtpmap:96 x/8000"});
  auto mono_peer = side("192.0.2.2", {"m=audio 5000 RTP/AVP 100", "a=rtpmap:100 X/8000/1"});
  EXPECT_EQ(match_formats(mono.media[0], mono_peer.media[0]), (std::vector<std::pair<uint8_t, uint8_t>>{{96, 100}}));
}

TEST(Negotiated, TelephoneEventsPreferTheCodecRate) {
  auto ours = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0 97 98", "a=rtpmap:97 telephone-event/8000",
                                 "a=rtpmap:98 telephone-event/48000"});
  auto peer = side("192.0.2.2", {"m=audio 5000 RTP/AVP 0 102 101", "a=rtpmap:102 telephone-event/48000",
                                 "a=rtpmap:101 telephone-event/8000"});
  auto n = agreed(ours, peer);
  EXPECT_EQ(n.telephone_event_local, uint8_t{97});
  EXPECT_EQ(n.telephone_event_remote, uint8_t{101});
  auto only16k = side("192.0.2.2", {"m=audio 5000 RTP/AVP 0 96", "a=rtpmap:96 telephone-event/16000"});
  auto ours16k = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0 96", "a=rtpmap:96 telephone-event/16000"});
  EXPECT_EQ(agreed(ours16k, only16k).telephone_event_remote, uint8_t{96});
}

TEST(Negotiated, Errors) {
  auto ours = side("192.0.2.1", {"m=audio 4000 RTP/AVP 13 101", "a=rtpmap:101 telephone-event/8000"});
  auto peer = side("192.0.2.2", {"m=audio 5000 RTP/AVP 13 101", "a=rtpmap:101 telephone-event/8000"});
  EXPECT_EQ(refusal(ours, peer), SdpError::in_stream(K::NoCodec, 0));
  EXPECT_EQ(to_string(refusal(ours, peer)), "stream 0 settled on no codec");
  EXPECT_EQ(refusal(ours, peer, 1), SdpError::in_stream(K::NoSuchStream, 1));
  EXPECT_EQ(to_string(refusal(ours, peer, 1)), "there is no stream 1");
  auto named = side("host.example.com", {"m=audio 5000 RTP/AVP 0"});
  auto ours0 = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0"});
  EXPECT_EQ(refusal(ours0, named), SdpError::in_stream(K::NoAddress, 0));
  EXPECT_EQ(to_string(refusal(ours0, named)), "stream 0 has no connection address");
  // A refused stream is no error.
  auto refused = side("192.0.2.2", {"m=audio 0 RTP/AVP 0"});
  auto r = MediaDescription::negotiated(ours0, refused, 0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(Negotiated, HoldAndDirections) {
  auto ours = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0", "a=sendrecv"});
  auto held = side("0.0.0.0", {"m=audio 5000 RTP/AVP 0", "a=sendrecv"});
  auto n = agreed(ours, held);
  EXPECT_EQ(n.direction, Direction::RecvOnly);
  EXPECT_EQ(n.rtcp, RtcpPlan{RtcpPlan::Off{}});
  auto sendonly = side("192.0.2.2", {"m=audio 5000 RTP/AVP 0", "a=sendonly"});
  EXPECT_EQ(agreed(ours, sendonly).direction, Direction::RecvOnly);
  auto ours_recvonly = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0", "a=recvonly"});
  auto peer_recvonly = side("192.0.2.2", {"m=audio 5000 RTP/AVP 0", "a=recvonly"});
  EXPECT_EQ(agreed(ours_recvonly, peer_recvonly).direction, Direction::Inactive);
  auto held_recvonly = side("0.0.0.0", {"m=audio 5000 RTP/AVP 0", "a=recvonly"});
  EXPECT_EQ(agreed(ours, held_recvonly).direction, Direction::Inactive);
}

TEST(Negotiated, RtcpAddresses) {
  SocketAddress rtp(*IpAddress::parse("192.0.2.1"), 4000);
  auto at = [&](std::vector<Attribute> attrs) { return rtcp_address(attrs, rtp); };
  EXPECT_EQ(at({Attribute::make("rtcp", "53020")}), SocketAddress(*IpAddress::parse("192.0.2.1"), 53020));
  EXPECT_EQ(at({Attribute::make("rtcp", "53020 IN IP4 192.0.2.7")}), SocketAddress(*IpAddress::parse("192.0.2.7"), 53020));
  EXPECT_EQ(at({Attribute::make("rtcp", "53020 IN IP4 host.example.com")}), std::nullopt);
  EXPECT_EQ(at({Attribute::make("rtcp", "x")}), std::nullopt);
  EXPECT_EQ(at({Attribute::flag("rtcp")}), SocketAddress(*IpAddress::parse("192.0.2.1"), 4001));
  EXPECT_EQ(rtcp_address({}, SocketAddress(*IpAddress::parse("192.0.2.1"), 65535)), std::nullopt);

  auto ours = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0", "a=rtcp-mux"});
  auto peer = side("192.0.2.2", {"m=audio 5000 RTP/AVP 0", "a=rtcp-mux"});
  EXPECT_EQ(agreed(ours, peer).rtcp, RtcpPlan{RtcpPlan::Muxed{}});
  auto peer_off = side("192.0.2.2", {"m=audio 5000 RTP/AVP 0", "a=rtcp-mux"}, {"b=RS:0", "b=RR:0"});
  EXPECT_EQ(agreed(ours, peer_off).rtcp, RtcpPlan{RtcpPlan::Off{}});
  auto bad = side("192.0.2.2", {"m=audio 5000 RTP/AVP 0", "a=rtcp:x"});
  auto plain = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0"});
  EXPECT_EQ(agreed(plain, bad).rtcp, RtcpPlan{RtcpPlan::Off{}});
  auto top = side("192.0.2.2", {"m=audio 65535 RTP/AVP 0"});
  EXPECT_EQ(agreed(plain, top).rtcp, RtcpPlan{RtcpPlan::Off{}});
}

std::string crypto_line(int tag, std::string_view key, std::string_view suite = "AES_CM_128_HMAC_SHA1_80") {
  return fmt::format("a=crypto:{} {} inline:{}", tag, suite, key);
}

TEST(Negotiated, SdesKeys) {
  std::string o1 = crypto_line(1, kKeyA), o2 = crypto_line(2, kKeyB);
  auto ours = side("192.0.2.1", {"m=audio 4000 RTP/SAVP 0", o1, o2});
  std::string p2 = crypto_line(2, kKeyC), p1 = crypto_line(1, kKeyC);
  auto peer = side("192.0.2.2", {"m=audio 5000 RTP/SAVP 0", p2, p1});
  auto n = agreed(ours, peer);
  auto* sdes = std::get_if<StreamKeys::Sdes>(&n.keys.value);
  ASSERT_NE(sdes, nullptr);
  EXPECT_EQ(sdes->ours.tag, 2u);  // the peer's first that matches
  EXPECT_EQ(sdes->theirs.tag, 2u);

  // A same tag with another suite passes on to the peer's next attribute.
  std::string other_suite = crypto_line(2, kKeyC, "AES_CM_128_HMAC_SHA1_32");
  auto peer2 = side("192.0.2.2", {"m=audio 5000 RTP/SAVP 0", other_suite, p1});
  EXPECT_EQ(std::get<StreamKeys::Sdes>(agreed(ours, peer2).keys.value).theirs.tag, 1u);

  // The peer echoing our own key.
  std::string echo = crypto_line(1, kKeyA);
  auto echoed = side("192.0.2.2", {"m=audio 5000 RTP/SAVP 0", echo});
  EXPECT_EQ(refusal(ours, echoed), SdpError::in_stream(K::CryptoKeyReused, 0));
  EXPECT_EQ(to_string(refusal(ours, echoed)), "stream 0 came back with a key we sent");

  // Keys for a tag we never offered.
  std::string stranger = crypto_line(9, kKeyC);
  auto unknown = side("192.0.2.2", {"m=audio 5000 RTP/SAVP 0", stranger});
  EXPECT_EQ(refusal(ours, unknown), SdpError::in_stream(K::CryptoNotOffered, 0));
  EXPECT_EQ(to_string(refusal(ours, unknown)), "stream 0 names keys that were never offered");

  // Peer keys when we offered none: as if it had none; an unreadable line is skipped.
  auto plain = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0"});
  auto keyed = side("192.0.2.2", {"m=audio 5000 RTP/AVP 0", stranger});
  EXPECT_EQ(agreed(plain, keyed).keys, StreamKeys{StreamKeys::Plain{}});
  auto broken = side("192.0.2.2", {"m=audio 5000 RTP/SAVP 0", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:short"});
  EXPECT_EQ(refusal(ours, broken), SdpError::in_stream(K::CryptoMissing, 0));
}

TEST(Negotiated, DtlsPlainAndMissingKeys) {
  auto ours = side("192.0.2.1", {"m=audio 4000 UDP/TLS/RTP/SAVP 0", "a=fingerprint:sha-256 AA", "a=setup:actpass"});
  auto peer = side("192.0.2.2", {"m=audio 5000 UDP/TLS/RTP/SAVP 0", "a=setup:active"},
                   {"a=fingerprint:sha-256 BB", "a=fingerprint:sha-1 CC"});
  EXPECT_EQ(agreed(ours, peer).keys,
            (StreamKeys{StreamKeys::Dtls{{"sha-256 BB", "sha-1 CC"}, std::string("active")}}));
  auto media_level = side("192.0.2.2", {"m=audio 5000 UDP/TLS/RTP/SAVP 0", "a=fingerprint:sha-256 DD", "a=setup"},
                          {"a=fingerprint:sha-256 BB", "a=setup:passive"});
  EXPECT_EQ(agreed(ours, media_level).keys, (StreamKeys{StreamKeys::Dtls{{"sha-256 DD"}, std::nullopt}}));

  auto savp = side("192.0.2.1", {"m=audio 4000 RTP/SAVP 0"});
  auto avp = side("192.0.2.2", {"m=audio 5000 RTP/AVP 0"});
  EXPECT_EQ(refusal(savp, avp), SdpError::in_stream(K::CryptoMissing, 0));
  EXPECT_EQ(to_string(refusal(savp, avp)), "stream 0 is secured and has no keys");
  auto avp_ours = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0"});
  EXPECT_EQ(agreed(avp_ours, avp).keys, StreamKeys{StreamKeys::Plain{}});
}

TEST(Negotiated, XrFollowsThePeer) {
  auto ours = side("192.0.2.1", {"m=audio 4000 RTP/AVP 0"});
  auto peer = side("192.0.2.2", {"m=audio 5000 RTP/AVP 0"}, {"a=rtcp-xr:voip-metrics"});
  EXPECT_TRUE(agreed(ours, peer).xr_voip_metrics);
  EXPECT_FALSE(agreed(peer, ours).xr_voip_metrics);
}

TEST(Negotiated, StreamMismatchText) {
  EXPECT_EQ(to_string(SdpError::stream_mismatch(2, 1)), "we describe 2 streams and the peer 1");
}

}  // namespace
}  // namespace tovrek::core::sdp
