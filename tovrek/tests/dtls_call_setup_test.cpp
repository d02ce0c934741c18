/*
 * Checks which DTLS-SRTP setup a call gets, whether a re-offer keeps the handshake roles, and what
 * the encryption report says for each kind of keying. Most tests pass a profile and perhaps a
 * parsed remote description to dtls_setup_for_call, which yields no setup, a setup value with our
 * fingerprint, or an error. They share the fixture's tables, where the DTLS identity appears once
 * a setup needs it and where the call's session lives. A test of running roles must create the
 * session before giving it an endpoint. The role table needs no session.
 */
#include <gtest/gtest.h>

#include "tovrek/session/dtls_identity.hpp"
#include "tovrek/session/dtls_setup.hpp"
#include "tovrek/tests/negotiation_fixture.hpp"
#include "tovrek/tests/session_fixture.hpp"

namespace tovrek::engine {

using session::Codec;
using session::MediaError;
using session::MediaProfile;
using session::SrtpPolicy;
using session::StreamEncryption;
using session::encryption_report_for_call;

namespace {

using core::SrtpSuite;
using testing::kCall;
using testing::profile_of;

const ua::WallClock kWallClock{Instant{}, 1700000000};
// 32 octets, the length of a SHA-256 digest. No handshake is completed in these tests, so it only
// has to parse, not match a certificate.
const std::string kPeerFingerprint =
    "sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// An empty setup leaves the media-level attribute out, which lets a session-level a=setup or the
// default apply.
std::string setup_dtls_media(std::string_view setup) {
  std::string lines = "UDP/TLS/RTP/SAVP 0\r\na=rtcp-mux\r\na=fingerprint:" + kPeerFingerprint + "\r\n";
  if (!setup.empty()) lines += fmt::format("a=setup:{}\r\n", setup);
  return lines;
}

class DtlsCallSetupTest : public testing::SessionTest {
 protected:
  // A null remote goes with making an offer. Setting existing says the call already runs a
  // handshake role that the result must respect.
  Result<std::optional<session::DtlsSetup>, MediaError> setup_for(const MediaProfile& p, bool answering,
                                                                  const core::sdp::SessionDescription* remote,
                                                                  bool existing = false) {
    return session::dtls_setup_for_call(tables, p, answering, remote, existing, kCall, created_at, kWallClock);
  }
  // A DTLS call on hold: its stream waits for keys a handshake would bring.
  void create_dtls_session() {
    // We offered actpass and the far end answers holdconn, so neither end starts a handshake. The
    // session still starts, but without a flow or keys.
    entry.setup_sent = "actpass";
    create(negotiate(testing::description("192.0.2.10", 4000, setup_dtls_media("actpass")),
                     testing::description("198.51.100.7", 5000, setup_dtls_media("holdconn"))));
    ASSERT_EQ(failure(), "Started");
  }
  // Puts a flow with a chosen role into the session directly, as the holdconn answer made none. It
  // needs create_dtls_session() first, because it locks that session.
  void give_endpoint(dtls::HandshakeRole role) {
    auto identity = session::dtls_identity_create(tables, false, kCall, created_at, kWallClock);
    ASSERT_TRUE(identity);
    auto flow = session::DtlsFlow::create(*identity, {*dtls::parse_fingerprint_attribute(kPeerFingerprint)}, role, {1},
                                          crypto::Entropy(tables.media_entropy.draw()), created_at);
    ASSERT_TRUE(flow);
    session::MediaSession::lock(*session())->keying.dtls = std::move(*flow);
  }
};

TEST_F(DtlsCallSetupTest, OurSetupValue) {
  struct Case {
    std::string media_setup;
    std::string session_setup;
    std::string ours;
  };
  // We take the opposite role to the far end's, and choose active when it offers actpass. With no
  // value at all the far end counts as active, so we are passive. The last row shows the
  // media-level value winning: passive there and active at session level gives active.
  const std::vector<Case> cases{
      {"", "", "passive"},       {"actpass", "", "active"},   {"active", "", "passive"},
      {"passive", "", "active"}, {"holdconn", "", "holdconn"}, {"", "active", "passive"},
      {"", "passive", "active"}, {"passive", "active", "active"},
  };
  const MediaProfile p = profile_of({Codec::Pcmu}, SrtpPolicy::Dtls);
  for (const auto& c : cases) {
    const std::string session_line = c.session_setup.empty() ? "" : "a=setup:" + c.session_setup + "\r\n";
    const auto remote = testing::parse_sdp(testing::description("198.51.100.7", 5000, setup_dtls_media(c.media_setup),
                                                                session_line));
    auto r = setup_for(p, true, &remote);
    // The outer result tells an error from success; the inner optional tells whether the call uses
    // DTLS at all.
    ASSERT_TRUE(r && *r) << c.media_setup << "/" << c.session_setup;
    EXPECT_EQ((*r)->setup, c.ours) << c.media_setup << "/" << c.session_setup;
    EXPECT_EQ((*r)->fingerprint, tables.dtls_identity->fingerprint);
  }
  // An unknown word is refused, not treated like a missing attribute.
  const auto bogus = testing::parse_sdp(testing::description("198.51.100.7", 5000, setup_dtls_media("sideways")));
  auto refused = setup_for(p, true, &bogus);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "the two a=setup values do not say which end starts the handshake");
  // An offer always says actpass.
  EXPECT_EQ(setup_for(p, false, nullptr).value()->setup, "actpass");
}

TEST_F(DtlsCallSetupTest, PoliciesWithoutDtlsAndSuitesDtlsCannotCarry) {
  // These policies give an empty optional, not an error.
  for (SrtpPolicy policy : {SrtpPolicy::NotOffered, SrtpPolicy::Offered, SrtpPolicy::BestEffort, SrtpPolicy::Required})
    EXPECT_EQ(setup_for(profile_of({Codec::Pcmu}, policy), false, nullptr).value(), std::nullopt);
  EXPECT_EQ(tables.dtls_identity, nullptr);  // nothing made

  // Neither suite has a DTLS-SRTP profile, so the setup fails while the offer is being made,
  // before any handshake.
  MediaProfile p = profile_of({Codec::Pcmu}, SrtpPolicy::DtlsRequired);
  p.srtp_suites = std::vector{SrtpSuite::Aes256Cm80, SrtpSuite::AesF8};
  auto r = setup_for(p, false, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MediaError::Kind::DtlsProfile);
  EXPECT_EQ(to_string(r.error()), "the handshake agreed an SRTP profile this build cannot open");
}

TEST_F(DtlsCallSetupTest, AReofferKeepsTheRunningRoles) {
  create_dtls_session();
  give_endpoint(dtls::HandshakeRole::Client);
  const MediaProfile p = profile_of({Codec::Pcmu}, SrtpPolicy::Dtls);
  // We run as client, and active would make the far end the client too, so accepting it would mean
  // swapping roles.
  const auto swap = testing::parse_sdp(testing::description("198.51.100.7", 5000, setup_dtls_media("active")));
  auto refused = setup_for(p, true, &swap, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "the far end asked to swap the DTLS client and server part-way through the call");
  const auto actpass = testing::parse_sdp(testing::description("198.51.100.7", 5000, setup_dtls_media("actpass")));
  // actpass leaves the choice to us, so we repeat the role already running.
  EXPECT_EQ(setup_for(p, true, &actpass, true).value()->setup, "active");
  // A new call answering the same offer is free to be the server.
  EXPECT_EQ(setup_for(p, true, &swap, false).value()->setup, "passive");
}

TEST(DtlsRoleOnReoffer, Table) {
  struct Case {
    // 0 means we are the client and 1 the server; a result of 3 stands for holdconn. A peer that
    // says nothing counts as active, which fits only when we are the server. "ACTIVE" is refused
    // as a role change, not as an unknown word, so case is ignored.
    uint8_t running;
    std::optional<std::string> peer;
    std::optional<uint8_t> stated;  // none: DtlsRoleChanged
  };
  const std::vector<Case> cases{
      {1, std::nullopt, 1}, {0, std::nullopt, std::nullopt}, {1, "active", 1}, {0, "ACTIVE", std::nullopt},
      {0, "passive", 0},    {1, "passive", std::nullopt},    {0, "actpass", 0}, {1, "actpass", 1},
      {0, "holdconn", 3},   {1, "holdconn", 3},
  };
  for (const auto& c : cases) {
    auto r = session::dtls_role_on_reoffer(c.running, c.peer);
    if (c.stated) {
      EXPECT_EQ(r.value(), *c.stated) << c.peer.value_or("(none)");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, MediaError::Kind::DtlsRoleChanged);
    }
  }
  // An unreadable value has its own error kind, distinct from a role change.
  EXPECT_EQ(session::dtls_role_on_reoffer(0, "both").error().kind, MediaError::Kind::DtlsRole);
}

TEST_F(DtlsCallSetupTest, EncryptionReport) {
  // No session gives no report, unlike the unencrypted call at the end, which gives one default
  // entry.
  EXPECT_EQ(encryption_report_for_call(tables, kCall), std::nullopt);

  create_dtls_session();
  StreamEncryption waiting;
  waiting.key_exchange = StreamEncryption::DtlsSrtp;
  waiting.awaiting_keys = 1;
  EXPECT_EQ(encryption_report_for_call(tables, kCall), std::vector{waiting});

  // The next call reuses kCall, so the old session has to go first.
  tables.media_sessions.clear();
  // AEAD_AES_128_GCM takes a 16-byte key and a 12-byte salt: 28 bytes, or 40 base64 characters
  // with padding.
  const std::string key = "a=crypto:1 AEAD_AES_128_GCM inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXA==\r\n";
  const std::string peer_key = "a=crypto:1 AEAD_AES_128_GCM inline:YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fA==\r\n";
  create(negotiate(testing::description("192.0.2.10", 4000, "RTP/SAVP 0\r\n" + key),
                   testing::description("198.51.100.7", 5000, "RTP/SAVP 0\r\n" + peer_key)));
  ASSERT_EQ(failure(), "Started");
  StreamEncryption sdes;
  sdes.key_exchange = StreamEncryption::Sdes;
  // SDES keys arrive in the descriptions, so the stream counts as encrypted from the start and
  // awaits nothing.
  sdes.encrypted = 1;
  sdes.suite = static_cast<uint8_t>(SrtpSuite::AeadAes128Gcm);
  EXPECT_EQ(encryption_report_for_call(tables, kCall), std::vector{sdes});

  tables.media_sessions.clear();
  create(pcmu());
  ASSERT_EQ(failure(), "Started");
  EXPECT_EQ(encryption_report_for_call(tables, kCall), std::vector{StreamEncryption{}});
}

}  // namespace
}  // namespace tovrek::engine
