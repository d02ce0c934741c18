#pragma once
// Calls keyed by DTLS-SRTP: the stack identities, the descriptions that carry
// their fingerprints, and two of our own sessions whose DTLS datagrams are
// carried between them on a virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tovrek-dtls/tests/test_certificate.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/create.hpp"
#include "tovrek/session/dtls_identity.hpp"
#include "tovrek/session/dtls_flow.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/tests/session_fixture.hpp"

namespace tovrek::engine::testing {

inline std::shared_ptr<const session::DtlsIdentity> flow_identity(uint8_t n) {
  auto key = dtls::testing::test_key(n);
  Bytes cert = dtls::testing::test_certificate(key);
  std::string fingerprint = to_string(dtls::certificate_fingerprint_sha256(cert));
  return std::make_shared<const session::DtlsIdentity>(
      session::DtlsIdentity{std::move(cert), std::move(fingerprint), std::move(key), 0});
}

inline std::string fingerprint_text(const session::DtlsIdentity& identity) { return identity.fingerprint; }

// An audio section keyed by DTLS-SRTP with this fingerprint and setup value.
inline std::string dtls_media(const std::string& fingerprint, const std::string& setup,
                              const std::string& extra = "") {
  return "UDP/TLS/RTP/SAVP 0\r\na=rtcp-mux\r\na=fingerprint:" + fingerprint + "\r\na=setup:" + setup + "\r\n" + extra;
}

// How a test call keys its SRTP.
enum class TestKeying : uint8_t { Plain, Sdes, Dtls };

// The ICE lines of an end whose one host candidate is its media address.
inline std::string ice_lines(const session::IceDescription& ice, const SocketAddress& at) {
  return fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=candidate:1 1 UDP 2130706431 {} {} typ host\r\n", ice.ufrag,
                     std::string(ice.password.text()), to_string(at.ip()), at.port());
}

// One end of a call with its own tables and identity.
struct CallEnd {
  CallEnd(uint8_t n, SocketAddress address)
      : tables(seed_of(n)),
        sdes_key(n == 1 ? "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz" : "QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5"),
        identity(flow_identity(n)),
        address(address) {
    tables.dtls_identity = identity;
    entry.media_address = address;
    entry.random = session::CallRandomValues{1, 0x11223344u + n, 1000, 2000, n};
  }
  static std::array<uint8_t, 32> seed_of(uint8_t n) {
    std::array<uint8_t, 32> s{};
    s.fill(n);
    return s;
  }
  // This end's audio section for `keying`, with ICE lines when it runs ICE.
  std::string media(TestKeying keying, const std::string& setup) const {
    std::string lines;
    switch (keying) {
      case TestKeying::Plain: lines = "RTP/AVP 0\r\na=rtcp-mux\r\n"; break;
      case TestKeying::Sdes:
        lines = fmt::format("RTP/SAVP 0\r\na=rtcp-mux\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:{}\r\n",
                            sdes_key);
        break;
      case TestKeying::Dtls: lines = dtls_media(fingerprint_text(*identity), setup); break;
    }
    if (entry.ice) lines += ice_lines(*entry.ice, address);
    return description(lines);
  }
  // Full ICE with this end's own credentials; `controlled` on the answering side.
  void use_ice(uint8_t n, bool controlled) {
    session::IceDescription d;
    d.ufrag = fmt::format("ufrag{:03}", n);
    d.password = SecretBytes(std::string_view(fmt::format("password{:016}", n)));
    d.tie_breaker = n;
    d.controlled = controlled ? 1 : 0;
    entry.ice = std::move(d);
    entry.profile.ice_policy = session::IcePolicy::Offered;
  }
  std::string description(const std::string& media) const {
    return testing::description(to_string(address.ip()), address.port(), media);
  }
  // Negotiates ours against theirs and creates the session; the creation's event text.
  std::string create(const std::string& ours, const std::string& theirs, Instant now) {
    auto local = core::sdp::SdpLimits::default_parse(ours);
    auto remote = core::sdp::SdpLimits::default_parse(theirs);
    EXPECT_TRUE(local && remote);
    auto negotiated = core::sdp::MediaDescription::negotiated(*local, *remote, 0);
    EXPECT_TRUE(negotiated && *negotiated);
    entry.local_description = *local;
    entry.remote_description = *remote;
    tables.media_calls.insert_or_assign(kCall, entry);
    session::media_session_create(tables, kCall, **negotiated, {}, {}, now, std::nullopt);
    EXPECT_EQ(tables.media_events.size(), 1u);
    session::MediaEvent e = std::move(tables.media_events.front().event);
    tables.media_events.clear();
    auto it = tables.media_sessions.find(kCall);
    if (it != tables.media_sessions.end()) shared = it->second;
    if (auto* failed = std::get_if<session::MediaEvent::Failed>(&e.value)) return to_string(failed->error);
    return std::string(session::media_event_name(e));
  }
  session::MediaSession& session() { return shared->session(); }
  std::vector<session::MediaEvent> events() {
    std::vector<session::MediaEvent> out;
    while (auto e = session().events.pop()) out.push_back(std::move(*e));
    return out;
  }

  session::MediaTables tables;
  session::CallEntry entry;
  std::string sdes_key;
  std::shared_ptr<const session::DtlsIdentity> identity;
  SocketAddress address;
  std::shared_ptr<session::SharedMediaSession> shared;
};

inline const SocketAddress kOfferer = *SocketAddress::parse("192.0.2.10:4000");
inline const SocketAddress kAnswerer = *SocketAddress::parse("198.51.100.7:5000");

class DtlsCallTest : public ::testing::Test {
 protected:
  // The offerer says actpass; the answerer's value decides the roles.
  void create_both(const std::string& answer_setup = "passive", TestKeying keying = TestKeying::Dtls) {
    offerer.entry.setup_sent = "actpass";
    answerer.entry.setup_sent = answer_setup;
    answerer.entry.setup_in_answer = true;
    const std::string offer = offerer.media(keying, "actpass");
    const std::string answer = answerer.media(keying, answer_setup);
    ASSERT_EQ(offerer.create(offer, answer, now), "Started");
    ASSERT_EQ(answerer.create(answer, offer, now), "Started");
  }
  void use_ice() {
    offerer.use_ice(1, false);
    answerer.use_ice(2, true);
  }

  // The ICE agents' timers and what they reported.
  void run_ice_timers(CallEnd& end) {
    session::MediaSession& s = end.session();
    if (auto* full = std::get_if<session::SessionIce::Full>(&s.ice.value)) {
      session::fill_transaction_ids(*full->agent, full->generator);
      full->agent->handle_timeout(now);
      session::apply_ice_events(s);
    }
  }
  // One captured frame of `from`, received by `to`.
  session::ReceiveOutcome::Kind send_frame(CallEnd& from, CallEnd& to) {
    const std::vector<int16_t> frame(from.session().codec.frame_samples(), 0);
    now = now + Duration::from_millis(20);
    auto sent = session::capture_entry(from.session(), frame, now);
    EXPECT_TRUE(sent && *sent);
    if (!sent || !*sent) return session::ReceiveOutcome::Kind::TakenByIce;
    Bytes wire((*sent)->payload.begin(), (*sent)->payload.end());
    return session::media_receive(to.session(), wire, from.address, now).kind;
  }
  static bool path_chosen(CallEnd& end) { return session::capture_path_ready(end.session()); }

  // Carries what each end sends to the other, 10 ms a round, until both are
  // keyed or `rounds` pass; DTLS timers run every round.
  void exchange(int rounds = 300) {
    for (int i = 0; i < rounds; ++i) {
      bool moved = false;
      for (CallEnd* from : {&offerer, &answerer}) {
        CallEnd* to = from == &offerer ? &answerer : &offerer;
        while (auto packet = session::media_poll_transmit(from->session(), now)) {
          Bytes bytes(packet->payload.begin(), packet->payload.end());
          EXPECT_EQ(packet->destination, to->address);
          session::media_receive(to->session(), bytes, from->address, now);
          moved = true;
        }
      }
      if (!moved && keyed(offerer) && keyed(answerer) && path_chosen(offerer) && path_chosen(answerer)) return;
      now = now + Duration::from_millis(10);
      for (CallEnd* end : {&offerer, &answerer}) {
        session::dtls_session_tick(end->session(), now);
        run_ice_timers(*end);
      }
    }
  }
  static bool keyed(CallEnd& end) {
    return !std::holds_alternative<rtp::SrtpAwaitingKeys>(end.session().rtp.srtp());
  }

  Instant now = Instant::from_millis(10'000);
  CallEnd offerer{1, kOfferer};
  CallEnd answerer{2, kAnswerer};
};

}  // namespace tovrek::engine::testing
