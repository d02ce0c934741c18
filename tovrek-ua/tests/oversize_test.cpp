// Requests waiting for a stream transport: the offer shortened to one SDES
// key a section, the ten-second wait armed once, and what a transport
// failure does to each usage's held or parked request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/publish/records.hpp"
#include "tovrek-ua/oversize/crypto_lines.hpp"
#include "tovrek-ua/oversize/stream_wait.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

constexpr std::string_view kKeep1 = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
constexpr std::string_view kDrop1 =
    "a=crypto:2 AES_256_CM_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj2BJ3hhMd3fGn4KBfAgyRJg==\r\n";
constexpr std::string_view kKeep2 = "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVowMTIz\r\n";
constexpr std::string_view kDrop2 =
    "a=crypto:4 AES_256_CM_HMAC_SHA1_80 inline:MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Ng==\r\n";
constexpr std::string_view kSession = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
constexpr std::string_view kOversizeAudio = "m=audio 40000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
constexpr std::string_view kOversizeVideo = "m=video 40002 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\n";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

TEST(KeepPreferredCrypto, DropsTheSurplusKeysOfEachSectionOnly) {
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"either order in two sections", cat({kSession, kOversizeAudio, kKeep1, kDrop1, kOversizeVideo, kDrop2, kKeep2}),
       cat({kSession, kOversizeAudio, kKeep1, kOversizeVideo, kKeep2})},
      {"one section of two", cat({kSession, kOversizeAudio, kKeep1, kDrop1, kOversizeVideo, kKeep2}),
       cat({kSession, kOversizeAudio, kKeep1, kOversizeVideo, kKeep2})},
      {"one key a section", cat({kSession, kOversizeAudio, kKeep1, kOversizeVideo, kKeep2}), std::nullopt},
      {"no preferred suite", cat({kSession, kOversizeAudio, kDrop1, kDrop2}), std::nullopt},
      {"the suite ends the line", cat({kSession, kOversizeAudio, "a=crypto:1 AES_CM_128_HMAC_SHA1_80\r\n", kDrop1}),
       std::nullopt},
      {"a longer suite name",
       cat({kSession, kOversizeAudio, "a=crypto:1 AES_CM_128_HMAC_SHA1_80X inline:x\r\n", kDrop1}), std::nullopt},
      {"no description", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(keep_preferred_crypto(c.sdp), c.kept) << c.name;
}

TEST(StreamFailureText, NamesTheSizesWhenKnown) {
  EXPECT_EQ(stream_failure_text(std::pair<uint64_t, uint32_t>{1412, 1300}),
            "request of 1412 bytes is over the 1300-byte datagram limit of RFC 3261 section 18.1.1, and no stream "
            "transport carried it");
  EXPECT_EQ(stream_failure_text(std::nullopt),
            "request is over the datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it");
}

struct StreamWaitTest : RegistrarTest {
  // A registration whose challenge answer waits for a stream transport.
  AccountId held_registration(uint32_t key) {
    AccountId added = a.add_account(account());
    AgentInternals::registrations(a).hold_retry(added,
                                                core::TransactionId{core::TransactionKind::NonInviteClient, key, 1});
    return added;
  }
  CallHandle confirmed_call() {
    CallRecord r;
    r.state = CallState::Confirmed;
    r.signalling.dialog = core::DialogHandle{1, 1};
    auto ctx = a.context();
    return AgentInternals::calls(a).insert_call(ctx, std::move(r));
  }
};

TEST_F(StreamWaitTest, TheWaitIsArmedOnceAndGivesUpEverythingHeldTogether) {
  AccountId first = held_registration(1);
  a.drive(kStart);
  EXPECT_EQ(a.stream_wait_deadline(), kStart + Duration::from_secs(10));

  const Instant later = kStart + Duration::from_secs(9);
  AccountId second = held_registration(2);
  a.drive(later);
  EXPECT_EQ(a.stream_wait_deadline(), kStart + Duration::from_secs(10)) << "not moved by later pumps";
  (void)events();

  a.handle_timeout(kStart + Duration::from_secs(10));
  std::vector<AccountId> failed;
  for (const event::RegistrationFailed& f : all_of<event::RegistrationFailed>(events())) {
    failed.push_back(f.account);
    EXPECT_EQ(f.reason, RegistrationFailure::Unreachable);
    EXPECT_EQ(f.status, core::StatusCode(513));
  }
  EXPECT_EQ(failed, (std::vector<AccountId>{first, second}));
  EXPECT_FALSE(a.stream_wait_deadline());
  EXPECT_FALSE(a.has_stream_waits());
}

TEST_F(StreamWaitTest, ARegistrationAndAPublicationHeldTogetherFailInThatOrder) {
  AccountId held = held_registration(1);
  UsageContext ctx = a.context();
  auto publication = AgentInternals::publications(a).new_publication(ctx, held, std::nullopt, Duration::from_secs(3600),
                                                                     "presence", true);
  ASSERT_TRUE(publication);
  AgentInternals::publications(a).hold_publication_retry(
      *publication, core::TransactionId{core::TransactionKind::NonInviteClient, 2, 1});
  PublicationRecord& p = AgentInternals::publications(a).table().at(*publication);
  p.in_flight = PublishRequest{};
  ASSERT_TRUE(a.has_stream_waits());
  (void)events();

  a.transport_failed(kStart);
  std::vector<std::string> order;
  for (const Event& e : events()) {
    if (e.get<event::RegistrationFailed>()) order.push_back("registration");
    if (const auto* pe = e.get<event::Publication>()) {
      order.push_back("publication");
      const auto* failed = std::get_if<publication_event::Failed>(&pe->event);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->status, core::StatusCode(513));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"registration", "publication"}));
}

TEST_F(StreamWaitTest, ATransportFailureEndsParkedByesAndFailsParkedChanges) {
  CallHandle ending = confirmed_call();
  CallHandle changing = confirmed_call();
  AgentInternals::calls(a).tables().deferred_sends.push_back(deferred::CallBye{core::DialogHandle{1, 1}, ending});
  AgentInternals::calls(a).tables().deferred_sends.push_back(deferred::CallReoffer{changing});
  AgentInternals::calls(a).tables().deferred_sends.push_back(deferred::DialogAck{core::DialogHandle{2, 1}, {}});
  ASSERT_TRUE(a.has_stream_waits());
  (void)events();

  a.transport_failed(kStart);
  std::vector<Event> es = events();
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(es);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].call, ending);
  EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
  EXPECT_EQ(ended[0].status, core::StatusCode(513));
  EXPECT_EQ(ended[0].causes, (std::vector<Reason>{Reason::sip(513, stream_failure_text(std::nullopt))}));
  std::vector<event::SessionChangeFailed> changes = all_of<event::SessionChangeFailed>(es);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].call, changing);
  EXPECT_EQ(changes[0].status, core::StatusCode(513));
  EXPECT_TRUE(AgentInternals::calls(a).tables().deferred_sends.empty()) << "the parked ACK is let go";
  EXPECT_TRUE(AgentInternals::calls(a).tables().calls.contains(changing));
}

}  // namespace
}  // namespace tovrek::ua
