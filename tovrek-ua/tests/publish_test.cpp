// Presence publication: the PUBLISHes an account sends (initial, refresh,
// modify, remove), what each answer makes of the publication, and the
// events the host hears.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/publish/publication_commands.hpp"
#include "tovrek-ua/publish/records.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace pe = publication_event;

Presence presence_of(Basic basic) {
  Presence p = Presence::make("sip:alice@example.com");
  p.tuples.push_back(Tuple::make("t1", basic));
  return p;
}

std::string document(Basic basic) { return *PidfWriter::write(presence_of(basic)); }

struct PublishTest : RegistrarTest {
  PublicationHandle handle = 0;

  void SetUp() override {
    RegistrarTest::SetUp();
    add(account());
  }
  // Publishes and keeps the handle.
  void publish(Basic basic = Basic::Open, Instant now = kStart) {
    auto h = a.publication_commands().publish_presence(id, presence_of(basic), now);
    ASSERT_TRUE(h);
    handle = *h;
  }
  // The PUBLISHes sent since the last look; the last one kept to answer.
  std::vector<std::string> publishes() {
    std::vector<std::string> out;
    for (std::string& m : sent())
      if (m.starts_with("PUBLISH ")) out.push_back(std::move(m));
    if (!out.empty()) last = out.back();
    return out;
  }
  std::string one_publish() {
    auto out = publishes();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::string() : out[0];
  }
  std::vector<PublicationEvent> outcomes() {
    std::vector<PublicationEvent> out;
    for (const auto& p : events_of<event::Publication>()) {
      EXPECT_EQ(p.publication, handle);
      EXPECT_EQ(p.account, id);
      out.push_back(p.event);
    }
    return out;
  }
  // Published with tag "abc" for `expires` seconds.
  void published(uint32_t expires = 600, Instant now = kStart) {
    (void)one_publish();
    answer(200, "OK", "SIP-ETag: abc\r\nExpires: " + std::to_string(expires) + "\r\n", now);
    auto out = outcomes();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<pe::Published>(out[0]));
  }
  const PublicationRecord& record() { return AgentInternals::publications(a).table().at(handle); }
};

std::string publish_body_of(const std::string& message) { return message.substr(message.find("\r\n\r\n") + 4); }

TEST_F(PublishTest, TheFirstPublishIsAnInitialOfTheWrittenDocument) {
  publish();
  const std::string m = one_publish();
  EXPECT_TRUE(m.starts_with("PUBLISH sip:alice@example.com SIP/2.0\r\n")) << m;
  EXPECT_EQ(field(m, "To"), "<sip:alice@example.com>");
  EXPECT_TRUE(field(m, "From")->starts_with("<sip:alice@example.com>;tag=")) << m;
  EXPECT_EQ(field(m, "Event"), "presence");
  EXPECT_EQ(field(m, "Expires"), "3600");
  EXPECT_EQ(field(m, "Content-Type"), "application/pidf+xml");
  EXPECT_EQ(field(m, "SIP-If-Match"), std::nullopt);
  EXPECT_EQ(publish_body_of(m), document(Basic::Open));
  EXPECT_EQ(a.publication_commands().presence_publication(id), handle);
  EXPECT_TRUE(outcomes().empty());
}

TEST_F(PublishTest, A2xxGrantsTheTagAndSchedulesTheRefresh) {
  struct Case {
    std::string_view name;
    std::string extra;
    std::optional<pe::Published> published;  // none: the failure below
    std::optional<PublicationEvent> other;
  };
  const std::string tag128(128, 'a');
  const std::vector<Case> cases = {
      {"600 s", "SIP-ETag: abc\r\nExpires: 600\r\n",
       pe::Published{"abc", Duration::from_secs(600), Duration::from_secs(510)}, {}},
      {"60 s", "SIP-ETag: abc\r\nExpires: 60\r\n",
       pe::Published{"abc", Duration::from_secs(60), Duration::from_secs(30)}, {}},
      {"1 s", "SIP-ETag: abc\r\nExpires: 1\r\n", pe::Published{"abc", Duration::from_secs(1), Duration::from_secs(1)},
       {}},
      {"the lifetime asked", "SIP-ETag: x-1.!%*_+`'~\r\n",
       pe::Published{"x-1.!%*_+`'~", Duration::from_secs(3600), Duration::from_secs(3060)}, {}},
      {"128 characters", "SIP-ETag: " + tag128 + "\r\nExpires: 600\r\n",
       pe::Published{tag128, Duration::from_secs(600), Duration::from_secs(510)}, {}},
      {"129 characters", "SIP-ETag: " + tag128 + "b\r\n", {}, pe::Failed{PublishFailure::NoEntityTag, std::nullopt}},
      {"a space inside", "SIP-ETag: a bc\r\n", {}, pe::Failed{PublishFailure::NoEntityTag, std::nullopt}},
      {"no tag", "Expires: 600\r\n", {}, pe::Failed{PublishFailure::NoEntityTag, std::nullopt}},
      {"granted 0 s", "SIP-ETag: abc\r\nExpires: 0\r\n", {}, pe::Expired{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a = agent();
    SetUp();
    publish();
    (void)one_publish();
    answer(200, "OK", c.extra);
    auto out = outcomes();
    ASSERT_EQ(out.size(), 1u);
    if (c.published) {
      const auto* p = std::get_if<pe::Published>(&out[0]);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->etag, c.published->etag);
      EXPECT_EQ(p->expires, c.published->expires);
      EXPECT_EQ(p->refresh_in, c.published->refresh_in);
      EXPECT_EQ(record().refresh_at, kStart + c.published->refresh_in);
      EXPECT_EQ(AgentInternals::publications(a).timers().earliest(), kStart + c.published->refresh_in);
    } else {
      EXPECT_EQ(out[0].index(), c.other->index());
      if (const auto* f = std::get_if<pe::Failed>(&out[0])) {
        EXPECT_EQ(f->reason, PublishFailure::NoEntityTag);
      }
      EXPECT_FALSE(record().etag);
      EXPECT_FALSE(record().refresh_at);
    }
  }
}

TEST_F(PublishTest, TheRefreshCarriesTheTagAndNoBody) {
  publish();
  published(600);
  a.handle_timeout(kStart + Duration::from_secs(509));
  EXPECT_TRUE(publishes().empty());
  a.handle_timeout(kStart + Duration::from_secs(510));
  const std::string m = one_publish();
  EXPECT_EQ(field(m, "SIP-If-Match"), "abc");
  EXPECT_EQ(field(m, "Event"), "presence");
  EXPECT_EQ(field(m, "Expires"), "3600");
  EXPECT_EQ(field(m, "Content-Type"), std::nullopt);
  EXPECT_EQ(field(m, "Content-Length"), "0");
  answer(200, "OK", "SIP-ETag: def\r\nExpires: 600\r\n", kStart + Duration::from_secs(510));
  auto out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<pe::Published>(out[0]).etag, "def");
}

TEST_F(PublishTest, AChangeWhileOneIsOutstandingLeavesAfterItAsAModify) {
  publish(Basic::Open);
  const std::string first = one_publish();
  publish(Basic::Closed);
  publish(Basic::Open);  // only the latest change is kept
  auto again = a.publication_commands().publish_presence(id, presence_of(Basic::Closed), kStart);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, handle);
  EXPECT_TRUE(publishes().empty());
  last = first;
  answer(200, "OK", "SIP-ETag: abc\r\nExpires: 600\r\n");
  const std::string m = one_publish();
  EXPECT_EQ(field(m, "SIP-If-Match"), "abc");
  EXPECT_EQ(field(m, "Content-Type"), "application/pidf+xml");
  EXPECT_EQ(publish_body_of(m), document(Basic::Closed));
  ASSERT_EQ(outcomes().size(), 1u);
}

TEST_F(PublishTest, A412RepublishesInFullOnlyWhenATagWasSent) {
  // To an initial publish: a refusal like any other.
  publish();
  (void)one_publish();
  answer(412, "Conditional Request Failed");
  auto out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  const auto& refused = std::get<pe::Failed>(out[0]);
  EXPECT_EQ(refused.reason, PublishFailure::Refused);
  EXPECT_EQ(refused.status, core::StatusCode(412));
  EXPECT_TRUE(publishes().empty());

  // To a refresh: the document goes again as an initial publish.
  publish();
  published(600);
  a.handle_timeout(kStart + Duration::from_secs(510));
  (void)one_publish();
  answer(412, "Conditional Request Failed", {}, kStart + Duration::from_secs(510));
  EXPECT_TRUE(outcomes().empty());
  const std::string m = one_publish();
  EXPECT_EQ(field(m, "SIP-If-Match"), std::nullopt);
  EXPECT_EQ(publish_body_of(m), document(Basic::Open));
  EXPECT_FALSE(record().etag);
}

TEST_F(PublishTest, A423AsksTheMinimumForThisAndEveryLaterRequest) {
  publish();
  (void)one_publish();
  answer(423, "Interval Too Brief", "Min-Expires: 7200\r\n");
  const std::string retry = one_publish();
  EXPECT_EQ(field(retry, "Expires"), "7200");
  EXPECT_EQ(field(retry, "SIP-If-Match"), std::nullopt);
  EXPECT_EQ(publish_body_of(retry), document(Basic::Open));
  answer(200, "OK", "SIP-ETag: abc\r\n");
  auto out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<pe::Published>(out[0]).expires, Duration::from_secs(7200));
  a.handle_timeout(kStart + Duration::from_secs(7200 - 30));
  EXPECT_EQ(field(one_publish(), "Expires"), "7200");

  for (std::string_view min : {"Min-Expires: 3600\r\n", ""}) {
    SCOPED_TRACE(min);
    a = agent();
    SetUp();
    publish();
    (void)one_publish();
    answer(423, "Interval Too Brief", min);
    auto refused = outcomes();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(std::get<pe::Failed>(refused[0]).reason, PublishFailure::IntervalTooBrief);
    EXPECT_EQ(std::get<pe::Failed>(refused[0]).status, core::StatusCode(423));
    EXPECT_TRUE(publishes().empty());
  }
}

TEST_F(PublishTest, RefusalsAreReportedAndAFailedRefreshLetsThePublicationExpire) {
  publish();
  (void)one_publish();
  answer(489, "Bad Event");
  auto out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<pe::Failed>(out[0]).reason, PublishFailure::BadEvent);
  EXPECT_EQ(std::get<pe::Failed>(out[0]).status, core::StatusCode(489));

  publish();
  published(600);
  const Instant refresh = kStart + Duration::from_secs(510);
  a.handle_timeout(refresh);
  (void)one_publish();
  answer(503, "Service Unavailable", {}, refresh);
  out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<pe::Failed>(out[0]).reason, PublishFailure::Refused);
  EXPECT_EQ(std::get<pe::Failed>(out[0]).status, core::StatusCode(503));
  EXPECT_EQ(AgentInternals::publications(a).timers().earliest(), kStart + Duration::from_secs(600));
  a.handle_timeout(kStart + Duration::from_secs(599));
  EXPECT_TRUE(publishes().empty());
  EXPECT_TRUE(outcomes().empty());
  a.handle_timeout(kStart + Duration::from_secs(600));
  EXPECT_TRUE(publishes().empty());
  out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<pe::Expired>(out[0]));
  EXPECT_EQ(AgentInternals::publications(a).timers().earliest(), std::nullopt);
}

TEST_F(PublishTest, WithdrawingSendsExpiresZeroOnlyWhenSomethingIsPublished) {
  publish();
  (void)one_publish();
  answer(404, "Not Found");
  ASSERT_EQ(outcomes().size(), 1u);
  ASSERT_TRUE(a.publication_commands().unpublish_presence(handle, kStart));
  EXPECT_TRUE(publishes().empty());
  auto out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<pe::Removed>(out[0]));
  EXPECT_FALSE(AgentInternals::publications(a).table().contains(handle));

  publish();
  published(600);
  ASSERT_TRUE(a.publication_commands().unpublish_presence(handle, kStart));
  const std::string m = one_publish();
  EXPECT_EQ(field(m, "Expires"), "0");
  EXPECT_EQ(field(m, "SIP-If-Match"), "abc");
  EXPECT_EQ(field(m, "Content-Length"), "0");
  EXPECT_TRUE(outcomes().empty());
  answer(200, "OK");
  out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<pe::Removed>(out[0]));
  EXPECT_EQ(a.publication_commands().presence_publication(id), std::nullopt);
  EXPECT_FALSE(AgentInternals::publications(a).table().contains(handle));
}

TEST_F(PublishTest, PublishingWhileAWithdrawalIsOutStartsOverOnceItIsAnswered) {
  struct Case {
    int status;
    std::string_view reason;
  };
  uint64_t round = 0;
  for (const Case& c : {Case{200, "OK"}, Case{412, "Conditional Request Failed"}}) {
    SCOPED_TRACE(c.status);
    const Instant t0 = kStart + Duration::from_secs(1000 * round++);
    publish(Basic::Open, t0);
    published(600, t0);
    ASSERT_TRUE(a.publication_commands().unpublish_presence(handle, t0));
    const std::string removal = one_publish();
    ASSERT_EQ(field(removal, "Expires"), "0");
    publish(Basic::Closed, t0);
    EXPECT_TRUE(publishes().empty());

    answer(c.status, c.reason, {}, t0);
    EXPECT_TRUE(outcomes().empty());
    const std::string initial = one_publish();
    EXPECT_EQ(field(initial, "SIP-If-Match"), std::nullopt);
    EXPECT_EQ(field(initial, "Expires"), "3600");
    EXPECT_EQ(publish_body_of(initial), document(Basic::Closed));
    ASSERT_EQ(a.publication_commands().presence_publication(id), handle);

    // The new document is kept fresh by the same publication.
    answer(200, "OK", "SIP-ETag: xyz\r\nExpires: 600\r\n", t0);
    auto out = outcomes();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<pe::Published>(out[0]).etag, "xyz");
    const Instant refresh = t0 + Duration::from_secs(510);
    a.handle_timeout(refresh);
    EXPECT_EQ(field(one_publish(), "SIP-If-Match"), "xyz");
    answer(200, "OK", "SIP-ETag: xyz\r\nExpires: 600\r\n", refresh);
    ASSERT_EQ(outcomes().size(), 1u);

    // Withdrawn for good before the next case.
    ASSERT_TRUE(a.publication_commands().unpublish_presence(handle, refresh));
    (void)one_publish();
    answer(200, "OK", {}, refresh);
    out = outcomes();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<pe::Removed>(out[0]));
  }
}

TEST_F(PublishTest, TheOperationsRefuseWhatTheyCannotDo) {
  auto nobody = a.publication_commands().publish_presence(id + 1, presence_of(Basic::Open), kStart);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().get<error::NoSuchAccount>());
  auto unwritable = a.publication_commands().publish_presence(id, Presence::make(""), kStart);
  ASSERT_FALSE(unwritable);
  ASSERT_TRUE(unwritable.error().get<error::Publish>());
  EXPECT_EQ(to_string(unwritable.error()), "cannot publish it: cannot be written: an empty entity");
  EXPECT_TRUE(AgentInternals::publications(a).table().empty());
  auto unknown = a.publication_commands().unpublish_presence(7, kStart);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().get<error::NoSuchPublication>());
  EXPECT_TRUE(publishes().empty());
}

TEST_F(PublishTest, NothingLeavesWhileTheServerIsUnlocatedAndAnUnansweredRequestFails) {
  add(std::move(account()).set_server_uri(*core::Uri::parse("sip:example.com")));
  publish();
  EXPECT_TRUE(publishes().empty());
  auto out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<pe::Failed>(out[0]).reason, PublishFailure::Unreachable);
  EXPECT_EQ(std::get<pe::Failed>(out[0]).status, std::nullopt);

  a = agent();
  RegistrarTest::SetUp();
  add(account());
  publish();
  (void)one_publish();
  for (Instant t = kStart; t <= kStart + Duration::from_secs(33); t = t + Duration::from_millis(500)) a.handle_timeout(t);
  out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<pe::Failed>(out[0]).reason, PublishFailure::Unreachable);
  EXPECT_FALSE(record().in_flight);
}

std::string_view kPublishChallenge = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\"\r\n";

TEST_F(PublishTest, AChallengeIsAnsweredWithTheAccountsCredentialsOrEndsTheRequest) {
  publish();
  (void)one_publish();
  answer(401, "Unauthorized", kPublishChallenge);
  EXPECT_TRUE(publishes().empty());
  auto out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<pe::Failed>(out[0]).reason, PublishFailure::Refused);
  EXPECT_EQ(std::get<pe::Failed>(out[0]).status, core::StatusCode(401));
  EXPECT_TRUE(AgentInternals::publications(a).transactions().empty());

  a = agent();
  RegistrarTest::SetUp();
  add(account().set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret"))));
  publish();
  (void)one_publish();
  answer(401, "Unauthorized", kPublishChallenge);
  const std::string resent = one_publish();
  EXPECT_TRUE(field(resent, "Authorization")->starts_with("Digest ")) << resent;
  EXPECT_TRUE(outcomes().empty());
  answer(200, "OK", "SIP-ETag: abc\r\n");
  out = outcomes();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<pe::Published>(out[0]));
}

TEST_F(PublishTest, RemovingTheAccountDropsItsPublicationSilently) {
  publish();
  published(600);
  a.remove_account(id);
  EXPECT_TRUE(AgentInternals::publications(a).table().empty());
  EXPECT_TRUE(AgentInternals::publications(a).transactions().empty());
  a.handle_timeout(kStart + Duration::from_secs(600));
  EXPECT_TRUE(publishes().empty());
  EXPECT_TRUE(outcomes().empty());
}

}  // namespace
}  // namespace tovrek::ua
