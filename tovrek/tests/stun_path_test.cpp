// STUN on a call's socket: which checks are authentic, the early checks kept
// for a call without a session, pending lite responders sharing a socket,
// and the ICE deadline.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hex.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek/engine/stun_path.hpp"
#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine {

using session::MediaSession;

namespace {

using testing::EngineTest;
using testing::kLocal;

// RFC 5769 section 2.1: USERNAME "evtj:h6vY", MESSAGE-INTEGRITY, FINGERPRINT.
const Bytes kSampleRequest = tovrek::testing::hex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");
// The password that belongs to the RFC sample, so the MESSAGE-INTEGRITY in kSampleRequest verifies
// under it.
constexpr std::string_view kSamplePassword = "VOgYmcXo6WrTqBz/QlBxDz";
const SocketAddress kFar = *SocketAddress::parse("198.51.100.20:6000");

nat::IceCredentials sample_credentials() { return nat::IceCredentials::make("evtj", as_bytes(kSamplePassword)); }

struct CheckSigning {
  bool sha1 = true;
  // Kept apart from the password of the SHA-1 attribute, so that one message can carry a good
  // SHA-1 integrity beside a bad SHA-256 one.
  std::optional<std::string> sha256_password;  // MESSAGE-INTEGRITY-SHA256 after it
};

// A check to "evtj" with transaction ID byte `n`.
Bytes check(std::string_view username, uint8_t n, const CheckSigning& signing = {},
            std::string_view password = kSamplePassword) {
  nat::TransactionId id{};
  // The last byte of the 12-byte transaction id. In the encoded message it is byte 19, after 8
  // bytes of type, length and cookie, and queued_ids() reads it there.
  id[11] = n;
  nat::StunWriter w(nat::StunClass::Request, nat::kMethodBinding, id);
  EXPECT_TRUE(w.add_attribute(nat::attr::Username, as_bytes(username)));
  // The order matters: an integrity attribute covers what stands before it, SHA-256 follows SHA-1,
  // and FINGERPRINT must be the last attribute of the message.
  if (signing.sha1) {
    EXPECT_TRUE(w.add_message_integrity(as_bytes(password)));
  }
  if (signing.sha256_password) {
    EXPECT_TRUE(w.add_message_integrity_sha256(as_bytes(*signing.sha256_password)));
  }
  EXPECT_TRUE(w.finish_fingerprint());
  return w.take();
}

TEST(AuthenticCheck, AcceptsOnlyChecksSignedForOurCredentials) {
  // The length field still says 0x58, that is 88 bytes after the 20-byte header, so the message
  // ends at 108 while the buffer holds 109.
  Bytes trailing = kSampleRequest;
  trailing.push_back(0);
  Bytes response = kSampleRequest;
  // Type 0x0101 is a Binding success response. The rest of the bytes stay those of the request.
  response[0] = 0x01;
  response[1] = 0x01;
  struct Case {
    const char* name;
    Bytes bytes;
    bool authentic;
  };
  const std::vector<Case> cases = {
      {"the RFC 5769 request", kSampleRequest, true},
      {"our fragment and a colon alone", check("evtj:", 1), false},
      {"another fragment", check("evtk:h6vY", 2), false},
      {"no colon", check("evtjh6vY", 3), false},
      {"signed with another password", check("evtj:h6vY", 4, {}, "VOuWmtUd6VyKzWp/DuDkIY"), false},
      {"a bad SHA-256 integrity beside a good SHA-1 one", check("evtj:h6vY", 5, {true, "wrong password entirely!"}),
       false},
      {"a good SHA-256 integrity", check("evtj:h6vY", 6, {false, std::string(kSamplePassword)}), true},
      {"unsigned", check("evtj:h6vY", 7, {false, std::nullopt}), false},
      {"bytes after the message", trailing, false},
      {"a response", response, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(session::is_authentic_check(c.bytes, sample_credentials()), c.authentic) << c.name;
}

class StunPathTest : public EngineTest {
 protected:
  // A call that offered the sample credentials on kLocal and has no session.
  void call_without_session(uint32_t call) {
    // The entry holds all that is needed to recognise a check: the socket's address, the fragment
    // and the password. No media session is created for the call.
    session::CallEntry entry;
    entry.media_address = kLocal;
    session::IceDescription ice;
    ice.ufrag = "evtj";
    ice.password = SecretBytes(kSamplePassword);
    entry.ice = std::move(ice);
    engine.media.media_calls.insert_or_assign(call, std::move(entry));
  }
  std::vector<uint8_t> queued_ids() {
    std::vector<uint8_t> out;
    // Listed in queue order, oldest first, so a comparison also shows which check was dropped.
    for (const EarlyCheck& c : engine.network.early_checks[kLocal]) out.push_back(c.bytes[19]);
    return out;
  }
};

TEST_F(StunPathTest, AuthenticCheckForACallWithoutSessionIsKeptOnceAndBounded) {
  call_without_session(3);
  ASSERT_TRUE(engine.receive_stun(kLocal, kFar, kSampleRequest, now));
  // Returns true again although nothing is added: a repeated check counts as taken, and the queue
  // keeps a single copy.
  ASSERT_TRUE(engine.receive_stun(kLocal, kFar, kSampleRequest, now)) << "a retransmission";
  ASSERT_EQ(engine.network.early_checks[kLocal].size(), 1u);
  EXPECT_EQ(engine.network.early_checks[kLocal][0].from, kFar);
  EXPECT_EQ(engine.network.early_checks[kLocal][0].bytes, kSampleRequest);

  // With the sample already queued these make 17 checks. The queue holds 16, so the sample leaves
  // and ids 1 to 16 remain in order.
  for (uint8_t n = 1; n <= 16; ++n) ASSERT_TRUE(engine.receive_stun(kLocal, kFar, check("evtj:h6vY", n), now));
  std::vector<uint8_t> expected;
  for (uint8_t n = 1; n <= 16; ++n) expected.push_back(n);
  EXPECT_EQ(queued_ids(), expected) << "the 17th dropped the oldest";
}

TEST_F(StunPathTest, AnythingButAnAuthenticCheckIsNotTaken) {
  call_without_session(3);
  // Each of the three calls spoils one thing only: the user name, the SHA-256 integrity, or the
  // local socket. The rest would be accepted.
  EXPECT_FALSE(engine.receive_stun(kLocal, kFar, check("evtj:", 1), now));
  EXPECT_FALSE(engine.receive_stun(kLocal, kFar, check("evtj:h6vY", 2, {true, "wrong password entirely!"}), now));
  EXPECT_FALSE(engine.receive_stun(*SocketAddress::parse("192.0.2.10:4002"), kFar, kSampleRequest, now))
      << "a socket no call uses";
  EXPECT_TRUE(engine.network.early_checks[kLocal].empty());
}

TEST_F(StunPathTest, CallWithASessionKeepsNoEarlyChecks) {
  // at() in the next line relies on this call having filed an entry for call 3; it throws if there
  // is none.
  add_session(3);
  session::CallEntry& entry = engine.media.media_calls.at(3);
  session::IceDescription ice;
  ice.ufrag = "evtj";
  ice.password = SecretBytes(kSamplePassword);
  entry.ice = std::move(ice);
  // The credentials match the sample and the address is the same as in the tests above, so the
  // session is what makes the difference.
  EXPECT_FALSE(engine.receive_stun(kLocal, kFar, kSampleRequest, now));
  // Asked with contains(), because operator[] would itself create an empty queue for the address.
  EXPECT_FALSE(engine.network.early_checks.contains(kLocal));
}

// Lite responders of calls without a session on one socket.
class PendingLiteTest : public StunPathTest {
 protected:
  // Gives a call a lite responder on kLocal but no session. Every responder has the same password,
  // so the fragment alone decides whether the sample request is for it. A second plan for the same
  // call replaces the first.
  void lite_plan(uint32_t call, std::string_view ufrag) {
    // The sample request says ICE-CONTROLLED.
    auto responder = std::make_unique<nat::IceLite>(nat::IceCredentials::make(ufrag, as_bytes(kSamplePassword)), 9,
                                                    nat::IceRole::Controlling);
    engine.media.ice_plans.insert_or_assign(call,
                                            session::IcePlan{session::IcePlan::Lite{std::move(responder), kLocal}});
  }
};

TEST_F(PendingLiteTest, CheckGoesToTheFirstResponderItIsForAndItsAnswerLeavesByPollStun) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::string>> responders;  // call, fragment
    std::optional<uint32_t> answering;
  };
  // The second case files call 5 before call 4 and expects 4, so the choice follows the call id
  // and not the order of filing.
  const std::vector<Case> cases = {
      {"the responder it is for", {{1, "aaaa"}, {2, "evtj"}}, 2},
      {"the lower call id of two it is for", {{5, "evtj"}, {4, "evtj"}}, 4},
      {"no responder it is for", {{1, "aaaa"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.media.ice_plans.clear();
    for (const auto& [call, ufrag] : c.responders) lite_plan(call, ufrag);
    // The return value says whether some responder took the check. When none did, poll_stun must
    // have nothing to send either.
    EXPECT_EQ(engine.receive_stun(kLocal, kFar, kSampleRequest, now), c.answering.has_value());
    auto sent = engine.poll_stun();
    ASSERT_EQ(sent.has_value(), c.answering.has_value());
    EXPECT_FALSE(engine.poll_stun()) << "one answer";
    if (!sent) continue;
    EXPECT_EQ(sent->call, *c.answering);
    EXPECT_EQ(sent->local, kLocal);
    EXPECT_EQ(sent->destination, kFar);
    // The answer goes back to the address the check came from and also carries that address as its
    // XOR-MAPPED-ADDRESS.
    auto answer = nat::StunMessage::parse_whole(sent->bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->stun_class(), nat::StunClass::SuccessResponse);
    EXPECT_EQ(answer->xor_mapped_address(), kFar);
  }
}

TEST_F(PendingLiteTest, SessionOnTheSocketTakesOnlyWhatIsItsOwn) {
  // Without ICE the session has no credentials to match, so the source address decides. The same
  // sample bytes belong to the session when they come from its peer and to the pending responder
  // when they come from kFar.
  add_session(1);  // no ICE, its peer at 198.51.100.7:5000
  lite_plan(2, "evtj");
  EXPECT_TRUE(std::holds_alternative<StunOwner::Session>(
      engine.stun_owner(kLocal, *SocketAddress::parse("198.51.100.7:5000"), kSampleRequest).value));
  // The check is the pending responder's, though a session shares the socket.
  EXPECT_TRUE(std::holds_alternative<StunOwner::PendingIce>(engine.stun_owner(kLocal, kFar, kSampleRequest).value));
  ASSERT_TRUE(engine.receive_stun(kLocal, kFar, kSampleRequest, now));
  auto sent = engine.poll_stun();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->call, 2u);
  // What is neither's goes to neither.
  const Bytes stranger = check("zzzz:h6vY", 9);
  // The fragment is not the responder's and kFar is not the session's peer, so no owner is left,
  // and nothing may be taken or answered.
  EXPECT_TRUE(std::holds_alternative<StunOwner::None>(engine.stun_owner(kLocal, kFar, stranger).value));
  EXPECT_FALSE(engine.receive_stun(kLocal, kFar, stranger, now));
  EXPECT_FALSE(engine.poll_stun());
}

// Puts three sets of credentials on one responder: the current ones, those just replaced and the
// next ones. Checks under each belong to the session; a check under a fourth fragment does not.
TEST_F(StunPathTest, ALiteSessionOwnsChecksUnderTheCredentialsARestartReplacedAndThoseItHoldsFor) {
  session::SharedMediaSession& shared = add_session(1);
  {
    // The guard covers only the set-up and ends with this block, before the engine is asked about
    // the same session.
    MediaSession::Guard s = MediaSession::lock(shared);
    s->route.local_address = kLocal;
    // The sample request says ICE-CONTROLLED.
    s->ice = session::lite_session_ice(
        std::make_unique<nat::IceLite>(sample_credentials(), 9, nat::IceRole::Controlling), kLocal);
    auto& lite = std::get<session::SessionIce::Lite>(s->ice.value);
    // Replaces the sample credentials the responder was built with. Checks already under way may
    // still carry the old fragment, so it has to be honoured for them.
    lite.responder->set_credentials(nat::IceCredentials::make("cccc", as_bytes(kSamplePassword)));
    lite.next_credentials = nat::IceCredentials::make("nnnn", as_bytes(kSamplePassword));
  }
  struct Case {
    const char* name;
    Bytes check;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"under the current credentials", check("cccc:h6vY", 1), true},
      {"under the credentials the restart replaced", kSampleRequest, true},
      {"under the next credentials", check("nnnn:h6vY", 2), true},
      {"under none of them", check("zzzz:h6vY", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::holds_alternative<StunOwner::Session>(engine.stun_owner(kLocal, kFar, c.check).value), c.owned);
    EXPECT_EQ(engine.receive_stun(kLocal, kFar, c.check, now), c.owned);
  }
  MediaSession::Guard s = MediaSession::lock(shared);
  const auto& lite = std::get<session::SessionIce::Lite>(s->ice.value);
  // Of the three owned checks, those under the current and the replaced credentials are answered
  // at once. The one under the next credentials is held, and the foreign one appears in neither
  // list.
  EXPECT_EQ(lite.answers.size(), 2u);
  EXPECT_EQ(lite.held.size(), 1u);
}

TEST_F(StunPathTest, IceDeadlineIsNoneWithNothingScheduled) {
  EXPECT_FALSE(engine.next_deadline());
  // A session without ICE still has its own timers (RTCP, the watchdog):
  // the poll's deadline is the session's.
  session::SharedMediaSession& shared = add_session(1);
  // The temporary guard lives until the end of this statement, so the session is unlocked again
  // before the engine is asked for its deadline.
  std::optional<Instant> own = MediaSession::lock(shared)->next_deadline();
  EXPECT_EQ(engine.next_deadline(), own);
}

}  // namespace
}  // namespace tovrek::engine
