// Subscriptions end to end through the agent: the SUBSCRIBEs on the wire,
// the answers to them, NOTIFY routing, Subscription-State and bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/conference/subscription.hpp"
#include "tovrek-ua/subscription/records.hpp"
#include "tovrek-ua/subscription/request.hpp"
#include "tovrek-ua/subscription/subscription_commands.hpp"

namespace tovrek::ua::testing {
namespace {

// Drives subscriptions through a whole agent, with the test playing the notifier. A subscribe call
// puts a SUBSCRIBE on the wire; answer and notify build their messages from that text, so that
// Call-ID and tags match, and feed them in as datagrams. Results are read from the messages sent,
// the events raised, the public state and the internal tables. Time moves only through the
// instants passed in, so refreshes and retries happen when a test calls handle_timeout. Looking at
// messages or events consumes them, which is why many tests drain events before the step they
// check.
constexpr Duration kWindow = Duration::from_secs(32);  // 64 x T1

// Requests that come out while a NOTIFY is being answered are parked in requests_sent, so a
// refresh or removal it triggers is still there for subscribe_sent.
struct SubscriptionTest : PumpTest {
  AccountId account = 0;
  uint32_t notify_seq = 0;
  std::vector<std::string> requests_sent;

  void SetUp() override {
    PumpTest::SetUp();
    AccountConfig c = plain_account();
    c.destination = far;
    c.transport = 1;
    // Every test subscribes from this account unless it adds its own; its destination is known, so
    // a SUBSCRIBE can leave at once.
    account = a.add_account(std::move(c));
    (void)events();
  }

  SubscriptionHandle subscribe(std::string_view package, Instant now = kStart) {
    auto h = a.subscription_commands().subscribe(
        account, SubscribeRequest::make(*core::Uri::parse("sip:bob@example.com"), package), now);
    // A refusal fails the test but still returns 0, so the test runs on with a handle that should
    // not be relied on.
    EXPECT_TRUE(h);
    return h.value_or(0);
  }
  // The one SUBSCRIBE sent since the last look.
  std::string subscribe_sent() {
    // Parked requests come first, then whatever was sent since. The clear is needed because a
    // moved-from vector has no guaranteed content.
    std::vector<std::string> out = std::move(requests_sent);
    requests_sent.clear();
    for (std::string& m : sent()) out.push_back(std::move(m));
    // Counts all messages, not only SUBSCRIBEs, so a stray response or a second refresh fails here
    // too.
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::string() : out.back();
  }
  // A response from the notifier to a SUBSCRIBE.
  void answer(const std::string& sub, int code, std::string_view extra = {}, Instant now = kStart) {
    std::string to = *field(sub, "To");
    // A first SUBSCRIBE has no To tag, and the added n1 is also the default tag in notify, so both
    // land in the same dialog. A refresh already carries the tag and keeps it.
    if (to.find(";tag=") == std::string::npos) to += ";tag=n1";
    // The extra text goes in as it is, so each header in it has to end with its own line break.
    std::string out = "SIP/2.0 " + std::to_string(code) + " Whatever\r\nVia: " + *field(sub, "Via") +
                      "\r\nFrom: " + *field(sub, "From") + "\r\nTo: " + to + "\r\nCall-ID: " + *field(sub, "Call-ID") +
                      "\r\nCSeq: " + *field(sub, "CSeq") + "\r\n" + std::string(extra) + "Content-Length: 0\r\n\r\n";
    datagram(out, now);
  }
  // A NOTIFY for the subscription `sub` started, from notifier `tag`;
  // returns the start of its answer's status line, up to the code.
  std::string notify(const std::string& sub, std::optional<std::string_view> state, Instant now = kStart,
                     std::string_view tag = "n1", std::string_view type = {}, std::string_view body = {},
                     std::optional<std::string_view> event = std::nullopt, std::string_view extra = {}) {
    // The number goes into both the branch and the CSeq. A repeated branch would look like a
    // retransmission, and a CSeq that did not rise would be out of order within a dialog.
    ++notify_seq;
    // The direction is reversed: the notifier's tag is in From, and the SUBSCRIBE's From, with its
    // tag, becomes To. These and the Call-ID tie the NOTIFY to its subscription.
    std::string out = "NOTIFY sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bK-nt" +
                      std::to_string(notify_seq) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=" +
                      std::string(tag) + "\r\nTo: " + *field(sub, "From") + "\r\nCall-ID: " + *field(sub, "Call-ID") +
                      "\r\nCSeq: " + std::to_string(notify_seq) + " NOTIFY\r\nContact: <sip:bob@192.0.2.9:5080>\r\n";
    out += "Event: " + std::string(event.value_or(*field(sub, "Event"))) + "\r\n";
    // Passing no state leaves the header out altogether, which NotifyRefusals needs.
    if (state) out += "Subscription-State: " + std::string(*state) + "\r\n";
    out.append(extra);
    if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out.append(body);
    datagram(out, now);
    // What the NOTIFY made the agent send besides its answer is kept for
    // subscribe_sent.
    std::optional<std::string> answered;
    // Responses and requests come out of one queue. The first response that is not a 100 is taken
    // as the answer; the requests are parked.
    for (std::string& m : sent()) {
      if (!m.starts_with("SIP/2.0 "))
        requests_sent.push_back(std::move(m));
      else if (!answered && !m.starts_with("SIP/2.0 100 "))
        answered = m.substr(0, 11);  // "SIP/2.0 200": reason phrases vary
    }
    EXPECT_TRUE(answered);
    return answered.value_or(std::string());
  }
  // Throws when the handle is no longer in the table, so use it only while the record is expected
  // to exist.
  const SubscriptionRecord& record(SubscriptionHandle h) { return AgentInternals::subscriptions(a).table().at(h); }
  std::optional<Instant> send_at(SubscriptionHandle h) const { return AgentInternals::subscriptions(a).send_at(h); }
  std::optional<Instant> expiry_at(SubscriptionHandle h) const { return AgentInternals::subscriptions(a).expiry_at(h); }
  // The first event of that kind among those raised since the last look;
  // it lives until the next look.
  template <class T>
  const T* next_event() {
    // Takes every pending event, so events of other kinds in the same batch are lost to a later
    // look. Use find on a saved vector to check several.
    last_events = events();
    return find<T>(last_events);
  }
  std::vector<Event> last_events;
  template <class T>
  static const T* find(const std::vector<Event>& es) {
    // The result points into the vector passed in, so the vector must outlive it; a temporary
    // would leave it dangling.
    for (const Event& e : es)
      if (const T* t = e.get<T>()) return t;
    return nullptr;
  }
};

TEST_F(SubscriptionTest, FirstSubscribeAndActiveNotify) {
  SubscriptionHandle h = subscribe("dialog");
  std::string sub = subscribe_sent();
  EXPECT_TRUE(sub.starts_with("SUBSCRIBE sip:bob@example.com SIP/2.0\r\n"));
  EXPECT_EQ(field(sub, "CSeq"), "1 SUBSCRIBE");
  EXPECT_EQ(field(sub, "Expires"), "3600");
  EXPECT_EQ(field(sub, "Event"), "dialog");
  EXPECT_EQ(field(sub, "To"), "<sip:bob@example.com>");
  EXPECT_EQ(field(sub, "Accept"), std::nullopt);
  EXPECT_EQ(field(sub, "Supported"), std::nullopt);  // no instance URN
  EXPECT_EQ(field(sub, "Call-ID")->size(), 32u);
  std::vector<Event> es = events();
  ASSERT_NE(find<event::Subscribing>(es), nullptr);
  // The handle is usable at once, before the notifier has answered anything.
  EXPECT_EQ(a.subscription_commands().subscription_state(h), static_cast<uint8_t>(SubscriptionState::Requesting));

  // The NOTIFY may come before the 200: it makes the dialog.
  EXPECT_EQ(notify(sub, "active;expires=3600"), "SIP/2.0 200");
  es = events();
  const auto* subscribed = find<event::Subscribed>(es);
  ASSERT_NE(subscribed, nullptr);
  EXPECT_EQ(subscribed->state, SubscriptionState::Active);
  EXPECT_EQ(subscribed->expires, Duration::from_secs(3600));
  // The refresh is due before the expiry: 3060 s is 85 percent of 3600 and leaves 540 s. The 120 s
  // grant further down refreshes after 90 s, 30 s early, so the margin is not one fixed share.
  EXPECT_EQ(subscribed->refresh_in, Duration::from_secs(3060));
  EXPECT_EQ(send_at(h), kStart + Duration::from_secs(3060));
  EXPECT_EQ(expiry_at(h), kStart + Duration::from_secs(3600));
  EXPECT_TRUE(record(h).dialog);
  answer(sub, 200);  // the 200 only sets the expiry

  // The same state again moves the timers and raises no Subscribed.
  const Instant later = kStart + Duration::from_secs(10);
  EXPECT_EQ(notify(sub, "active;expires=120", later), "SIP/2.0 200");
  EXPECT_EQ(next_event<event::Subscribed>(), nullptr);
  EXPECT_EQ(send_at(h), later + Duration::from_secs(90));

  // The refresh goes inside the dialog, to the notifier's Contact.
  a.handle_timeout(later + Duration::from_secs(90));
  std::string refresh = subscribe_sent();
  // The target is now the Contact from the NOTIFY, not the address first subscribed to, while the
  // Call-ID stays the same.
  EXPECT_TRUE(refresh.starts_with("SUBSCRIBE sip:bob@192.0.2.9:5080 SIP/2.0\r\n")) << refresh;
  EXPECT_EQ(field(refresh, "Expires"), "3600");
  EXPECT_EQ(field(refresh, "Call-ID"), field(sub, "Call-ID"));
}

TEST_F(SubscriptionTest, NotifyRefusals) {
  SubscriptionHandle h = subscribe("presence");
  std::string sub = subscribe_sent();
  // A NOTIFY without Subscription-State gets 400, and so does the next one, which carries the
  // header twice.
  EXPECT_EQ(notify(sub, std::nullopt), "SIP/2.0 400");
  EXPECT_EQ(notify(sub, "active", kStart, "n1", {}, {}, std::nullopt, "Subscription-State: active\r\n"),
            "SIP/2.0 400");
  // The package is right, but the SUBSCRIBE had no id parameter, so this event is not the one
  // subscribed to.
  EXPECT_EQ(notify(sub, "active", kStart, "n1", {}, {}, "presence;id=7"), "SIP/2.0 489");
  std::string stranger = sub;
  // Only the Call-ID changes. The length 32 relies on the generated Call-ID having 32 characters,
  // as the first test checks.
  stranger.replace(stranger.find(*field(sub, "Call-ID")), 32, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(notify(stranger, "active"), "SIP/2.0 481");
  // None of the four refused messages may change the state or create a dialog.
  EXPECT_EQ(a.subscription_commands().subscription_state(h), static_cast<uint8_t>(SubscriptionState::Requesting));
  EXPECT_FALSE(record(h).dialog);
}

TEST_F(SubscriptionTest, FurtherNotifierForksInsideTheWindowOnly) {
  SubscriptionHandle h = subscribe("dialog");
  std::string sub = subscribe_sent();
  EXPECT_EQ(notify(sub, "active;expires=600", kStart, "n1"), "SIP/2.0 200");
  (void)events();
  // The same Call-ID with a new notifier tag, 5 s into the 32 s window, creates a sibling with its
  // own state and remote tag.
  EXPECT_EQ(notify(sub, "pending;expires=600", kStart + Duration::from_secs(5), "n2"), "SIP/2.0 200");
  std::vector<Event> es = events();
  const auto* forked = find<event::SubscriptionForked>(es);
  ASSERT_NE(forked, nullptr);
  EXPECT_EQ(forked->subscription, h);
  EXPECT_EQ(a.subscription_commands().subscription_state(forked->sibling),
            static_cast<uint8_t>(SubscriptionState::Pending));
  EXPECT_EQ(record(forked->sibling).remote_tag, "n2");
  // Sent at 33 s, one second after the window closes, so a third notifier is turned away.
  EXPECT_EQ(notify(sub, "active", kStart + kWindow + Duration::from_secs(1), "n3"),
            "SIP/2.0 481");
}

// An endpoint dialog goes with the last subscription holding it: a
// subscription ending leaves a dialog another still holds, and another
// subscription's own dialog, alone.
TEST_F(SubscriptionTest, ADialogEndsWithTheLastSubscriptionHoldingIt) {
  SubscriptionHandle h = subscribe("dialog");
  std::string sub = subscribe_sent();
  ASSERT_EQ(notify(sub, "active;expires=600", kStart, "n1"), "SIP/2.0 200");
  // The second tag makes a sibling with a dialog of its own, which must survive what happens to
  // the first one.
  ASSERT_EQ(notify(sub, "active;expires=600", kStart + Duration::from_secs(5), "n2"), "SIP/2.0 200");
  const auto* forked = next_event<event::SubscriptionForked>();
  ASSERT_NE(forked, nullptr);
  const SubscriptionHandle sibling = forked->sibling;
  ASSERT_TRUE(record(h).dialog && record(sibling).dialog);
  const core::DialogHandle shared = *record(h).dialog;
  const core::DialogHandle own = *record(sibling).dialog;
  ASSERT_NE(shared, own);
  // A second holder of the first dialog, as a sibling sharing it would be.
  UsageContext ctx = a.context();
  // Creates only the record, so the test can attach it to a chosen dialog by hand.
  auto extra = AgentInternals::subscriptions(a).create_subscription(
      ctx, account, SubscribeRequest::make(*core::Uri::parse("sip:bob@example.com"), "dialog"));
  ASSERT_TRUE(extra);
  AgentInternals::subscriptions(a).table().at(*extra).dialog = shared;
  // The record's dialog field and the hold are set separately; both are needed for the new record
  // to count as a holder.
  AgentInternals::subscriptions(a).hold_dialog(*extra, shared);

  // Called directly so that the three ends come in a chosen order. Here the extra record still
  // holds the shared dialog, so the endpoint must keep it.
  AgentInternals::subscriptions(a).on_subscription_terminated(ctx, h, SubscriptionEndReason::NoResource, std::nullopt,
                                                              std::nullopt);
  EXPECT_TRUE(a.endpoint().dialog_identity(shared));
  EXPECT_TRUE(a.endpoint().dialog_identity(own));
  // The last holder goes, and the shared dialog with it; the sibling's own dialog stays until the
  // final call.
  AgentInternals::subscriptions(a).on_subscription_terminated(ctx, *extra, SubscriptionEndReason::NoResource,
                                                              std::nullopt, std::nullopt);
  EXPECT_FALSE(a.endpoint().dialog_identity(shared));
  EXPECT_TRUE(a.endpoint().dialog_identity(own));
  AgentInternals::subscriptions(a).on_subscription_terminated(ctx, sibling, SubscriptionEndReason::NoResource,
                                                              std::nullopt, std::nullopt);
  EXPECT_FALSE(a.endpoint().dialog_identity(own));
}

TEST_F(SubscriptionTest, AnswersToTheFirstSubscribe) {
  struct Case {
    int code;
    std::string_view extra;
    SubscriptionEndReason reason;
    std::optional<Duration> retry_in;
  };
  // Only the 503 leads to a retry, after the 120 s its Retry-After names. The 302 ends the
  // subscription without being followed to its Contact.
  const Case cases[] = {
      {404, "", SubscriptionEndReason::Refused, std::nullopt},
      {302, "Contact: <sip:elsewhere@example.com>\r\n", SubscriptionEndReason::Redirected, std::nullopt},
      {489, "", SubscriptionEndReason::BadEvent, std::nullopt},
      {423, "", SubscriptionEndReason::Refused, std::nullopt},
      {503, "Retry-After: 120\r\n", SubscriptionEndReason::Unreachable, Duration::from_secs(120)},
  };
  for (const Case& c : cases) {
    SubscriptionHandle h = subscribe("message-summary");
    answer(subscribe_sent(), c.code, c.extra);
    std::vector<Event> es = events();
    const auto* ended = find<event::SubscriptionEnded>(es);
    ASSERT_NE(ended, nullptr) << c.code;
    EXPECT_EQ(ended->subscription, h);
    EXPECT_EQ(ended->reason, c.reason) << c.code;
    EXPECT_EQ(ended->status, core::StatusCode(c.code));
    EXPECT_EQ(ended->retry_in, c.retry_in) << c.code;
    // A subscription with a retry pending keeps its handle and reports Retrying. A closed one
    // reports 255, the value for a handle with no state.
    EXPECT_EQ(a.subscription_commands().subscription_state(h),
              c.retry_in ? static_cast<uint8_t>(SubscriptionState::Retrying) : 255);
  }
}

TEST_F(SubscriptionTest, NoNotifyRetriesWithANewDialogIdentity) {
  SubscriptionHandle h = subscribe("dialog");
  std::string first = subscribe_sent();
  // The 200 sets an expiry 600 s out, but it does not replace the NOTIFY: the subscription still
  // fails when 32 s pass without one.
  answer(first, 200, "Expires: 600\r\n");
  EXPECT_EQ(expiry_at(h), kStart + Duration::from_secs(600));
  (void)events();
  a.handle_timeout(kStart + kWindow);
  const auto* ended = next_event<event::SubscriptionEnded>();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->reason, SubscriptionEndReason::NoNotify);
  ASSERT_TRUE(ended->retry_in);
  // The delay is only known to lie between 30 and 60 s, so the test checks the bounds and then
  // moves time by the value the event reports.
  EXPECT_GE(*ended->retry_in, Duration::from_secs(30));
  EXPECT_LE(*ended->retry_in, Duration::from_secs(60));
  a.handle_timeout(kStart + kWindow + *ended->retry_in);
  std::string again = subscribe_sent();
  // The retry is a fresh start: CSeq begins at 1 again, and Call-ID and From differ from the first
  // attempt.
  EXPECT_EQ(field(again, "CSeq"), "1 SUBSCRIBE");
  EXPECT_NE(field(again, "Call-ID"), field(first, "Call-ID"));
  EXPECT_NE(field(again, "From"), field(first, "From"));
}

// What one failing answer to a refresh should lead to: an end reason or none, and whether a retry
// follows.
struct RefreshCase {
  int code;
  std::optional<SubscriptionEndReason> ended;  // none: moved later silently
  bool retried;
};

TEST_F(SubscriptionTest, AnswersToARefresh) {
  // 481 closes the subscription for good, 500 leaves it active and only delays the refresh, and
  // 501 ends the dialog but starts over later.
  const RefreshCase cases[] = {
      {481, SubscriptionEndReason::Refused, false},
      {500, std::nullopt, false},
      {501, SubscriptionEndReason::Unreachable, true},
  };
  for (const RefreshCase& c : cases) {
    SubscriptionHandle h = subscribe("dialog");
    std::string sub = subscribe_sent();
    ASSERT_EQ(notify(sub, "active;expires=3600"), "SIP/2.0 200");
    answer(sub, 200);
    // With 3600 s granted the refresh falls due after 3060 s, as in the first test.
    const Instant due = kStart + Duration::from_secs(3060);
    a.handle_timeout(due);
    std::string refresh = subscribe_sent();
    (void)events();
    answer(refresh, c.code, {}, due);
    std::vector<Event> es = events();
    const auto* ended = find<event::SubscriptionEnded>(es);
    if (!c.ended) {
      EXPECT_EQ(ended, nullptr) << c.code;
      EXPECT_EQ(a.subscription_commands().subscription_state(h), static_cast<uint8_t>(SubscriptionState::Active));
      ASSERT_TRUE(send_at(h));
      // The next attempt is counted from the failed one, 30 to 60 s on, and still falls well
      // before the expiry 540 s away.
      EXPECT_GE(*send_at(h), due + Duration::from_secs(30));
      EXPECT_LE(*send_at(h), due + Duration::from_secs(60));
      continue;
    }
    ASSERT_NE(ended, nullptr) << c.code;
    EXPECT_EQ(ended->reason, *c.ended);
    EXPECT_EQ(ended->retry_in.has_value(), c.retried);
    if (!c.retried) continue;
    a.handle_timeout(due + *ended->retry_in);
    std::string restart = subscribe_sent();
    // The restart goes back to the address first subscribed to, not the notifier's Contact the
    // refresh used, because the old dialog is gone.
    EXPECT_TRUE(restart.starts_with("SUBSCRIBE sip:bob@example.com "));
    EXPECT_EQ(field(restart, "CSeq"), "1 SUBSCRIBE");
    EXPECT_NE(field(restart, "Call-ID"), field(sub, "Call-ID"));
    EXPECT_NE(field(restart, "From"), field(sub, "From"));
    EXPECT_FALSE(record(h).dialog);
  }
}

TEST_F(SubscriptionTest, TerminatedNotify) {
  struct Case {
    std::string_view state;
    SubscriptionEndReason reason;
    std::optional<Duration> retry_in;  // none: closed
  };
  // The capital D shows that reasons are matched without regard to case. Deactivated allows a
  // retry at once, so its delay is zero rather than empty; probation waits the 600 s given in
  // retry-after.
  const Case cases[] = {
      {"terminated;reason=noresource", SubscriptionEndReason::NoResource, std::nullopt},
      {"terminated;reason=Deactivated", SubscriptionEndReason::Deactivated, Duration::zero()},
      {"terminated;reason=probation;retry-after=600", SubscriptionEndReason::Probation, Duration::from_secs(600)},
  };
  for (const Case& c : cases) {
    SubscriptionHandle h = subscribe("presence");
    std::string sub = subscribe_sent();
    ASSERT_EQ(notify(sub, "active"), "SIP/2.0 200");
    (void)events();
    EXPECT_EQ(notify(sub, c.state), "SIP/2.0 200");
    const auto* ended = next_event<event::SubscriptionEnded>();
    ASSERT_NE(ended, nullptr) << c.state;
    EXPECT_EQ(ended->subscription, h);
    EXPECT_EQ(ended->reason, c.reason);
    EXPECT_EQ(ended->retry_in, c.retry_in) << c.state;
  }
}

// Retrying after the host's end would undo it: it closes instead.
TEST_F(SubscriptionTest, EndingIsNotUndoneByItsFailures) {
  // On an ordinary refresh 501 would bring a retry and 500 would leave the subscription active.
  // After the host has ended it, both must close it as Unsubscribed.
  for (int code : {0, 501, 500}) {  // 0: no NOTIFY after the removal
    SubscriptionHandle h = subscribe("dialog");
    std::string sub = subscribe_sent();
    ASSERT_EQ(notify(sub, "active"), "SIP/2.0 200");
    answer(sub, 200);
    ASSERT_TRUE(a.subscription_commands().end_subscription(h, kStart));
    std::string removal = subscribe_sent();
    // An Expires of 0 is how a SUBSCRIBE asks the notifier to remove the subscription.
    EXPECT_EQ(field(removal, "Expires"), "0");
    (void)events();
    // In the case of 0 the removal is accepted with a 200, and the time is then moved past the
    // window in which the last NOTIFY should have come.
    answer(removal, code ? code : 200);
    if (!code) a.handle_timeout(kStart + kWindow);
    const auto* ended = next_event<event::SubscriptionEnded>();
    ASSERT_NE(ended, nullptr) << code;
    EXPECT_EQ(ended->reason, SubscriptionEndReason::Unsubscribed) << code;
    EXPECT_EQ(ended->retry_in, std::nullopt);
    EXPECT_EQ(a.subscription_commands().subscription_state(h), 255);
    EXPECT_TRUE(sent().empty());
  }
  // Without a dialog nothing is sent.
  SubscriptionHandle h = subscribe("dialog");
  (void)subscribe_sent();
  ASSERT_TRUE(a.subscription_commands().end_subscription(h, kStart));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(a.subscription_commands().subscription_state(h), 255);
  // The handle was closed by the call above, so a second end is refused.
  EXPECT_FALSE(a.subscription_commands().end_subscription(h, kStart));
}

constexpr std::string_view kDialogInfoType = "application/dialog-info+xml";

// The version is a parameter because the agent decides from it whether a document is applied,
// ignored or shows a gap.
std::string dialog_info(uint32_t version, std::string_view state, std::string_view dialogs) {
  return "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" + std::to_string(version) +
         "\" state=\"" + std::string(state) + "\" entity=\"sip:bob@example.com\">" + std::string(dialogs) +
         "</dialog-info>";
}
std::string watched(std::string_view id, std::string_view phase) {
  return "<dialog id=\"" + std::string(id) + "\"><state>" + std::string(phase) + "</state></dialog>";
}

TEST_F(SubscriptionTest, DialogInfoByVersionAndTheLamp) {
  SubscriptionHandle h = subscribe("dialog");
  std::string sub = subscribe_sent();
  // Gives an empty list both when no dialogs are watched and when the subscription has no list at
  // all.
  auto ids = [&] {
    std::vector<std::string> out;
    if (const auto* list = a.subscription_commands().subscription_dialogs(h))
      for (const WatchedDialog& d : *list) out.push_back(d.id);
    return out;
  };
  ASSERT_EQ(notify(sub, "active", kStart, "n1", kDialogInfoType,
                   dialog_info(5, "full", watched("a", "early") + watched("b", "confirmed"))),
            "SIP/2.0 200");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SubscriptionCommands::subscription_lamp(*a.subscription_commands().subscription_dialogs(h)),
            DialogPhase::Confirmed);
  (void)events();

  // Version 6 follows 5, so this partial document is merged: a is not mentioned and stays, b is
  // updated in place and c is added at the end.
  ASSERT_EQ(notify(sub, "active", kStart, "n1", kDialogInfoType,
                   dialog_info(6, "partial",
                               "<dialog id=\"b\"><state event=\"rejected\" code=\"486\">terminated</state></dialog>" +
                                   watched("c", "confirmed"))),
            "SIP/2.0 200");
  // The ended dialog is held until the next document, with how it ended.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  // Index 1 is b because merging keeps the order. The reference has to be used before the next
  // NOTIFY, which removes b from the list.
  const WatchedDialog& b = a.subscription_commands().subscription_dialogs(h)->at(1);
  EXPECT_EQ(b.phase, DialogPhase::Terminated);
  EXPECT_EQ(b.ended, EndCause::Rejected);
  EXPECT_EQ(b.code, 486);
  EXPECT_EQ(SubscriptionCommands::subscription_lamp(*a.subscription_commands().subscription_dialogs(h)),
            DialogPhase::Confirmed);
  const auto* n = next_event<event::Notified>();
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->info);
  EXPECT_EQ(n->info->dialogs.size(), 2u);  // as received, the terminated one too

  // A gap: applied, and a refresh asks for full state.
  ASSERT_EQ(notify(sub, "active", kStart, "n1", kDialogInfoType, dialog_info(9, "partial", watched("d", "trying"))),
            "SIP/2.0 200");
  // Versions 7 and 8 are missing, yet d is added. The terminated b disappears now, one document
  // after it ended.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "d"}));
  std::string refresh = subscribe_sent();
  EXPECT_TRUE(refresh.starts_with("SUBSCRIBE ")) << refresh;
  (void)events();

  // Version 8 is older than the 9 already applied, so even a full and empty document leaves the
  // list alone. The event is still raised, but without parsed info.
  ASSERT_EQ(notify(sub, "active", kStart, "n1", kDialogInfoType, dialog_info(8, "full", "")), "SIP/2.0 200");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "d"}));
  n = next_event<event::Notified>();
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->info);

  // A newer full document replaces the whole list; with no dialogs left the lamp has no phase to
  // show.
  ASSERT_EQ(notify(sub, "active", kStart, "n1", kDialogInfoType, dialog_info(10, "full", "")), "SIP/2.0 200");
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(SubscriptionCommands::subscription_lamp(*a.subscription_commands().subscription_dialogs(h)), std::nullopt);
}

// The order of the list does not matter: Confirmed beats Trying even when it comes first. Unknown
// does not count as live, so a list of nothing else gives no lamp.
TEST(SubscriptionLamp, MostAdvancedLivePhaseWins) {
  auto list = [](std::initializer_list<DialogPhase> phases) {
    std::vector<WatchedDialog> out;
    for (DialogPhase p : phases) {
      WatchedDialog d;
      d.phase = p;
      out.push_back(d);
    }
    return out;
  };
  using P = DialogPhase;
  EXPECT_EQ(SubscriptionCommands::subscription_lamp(list({})), std::nullopt);
  EXPECT_EQ(SubscriptionCommands::subscription_lamp(list({P::Early, P::Confirmed})), P::Confirmed);
  EXPECT_EQ(SubscriptionCommands::subscription_lamp(list({P::Confirmed, P::Trying})), P::Confirmed);
  EXPECT_EQ(SubscriptionCommands::subscription_lamp(list({P::Proceeding, P::Unknown})), P::Proceeding);
  EXPECT_EQ(SubscriptionCommands::subscription_lamp(list({P::Unknown, P::Unknown})), std::nullopt);
}

TEST_F(SubscriptionTest, MessageSummaryOnAnyPackage) {
  (void)subscribe("dialog");
  std::string sub = subscribe_sent();
  // In 2/8 (0/1) the pairs are new/old, with the urgent ones in brackets, giving 2 new, 8 old, 0
  // urgent new and 1 urgent old.
  const std::string body = "Messages-Waiting: yes\r\nMessage-Account: sip:alice@example.com\r\nVoice-Message: 2/8 (0/1)\r\n";
  ASSERT_EQ(notify(sub, "active", kStart, "n1", "application/simple-message-summary", body), "SIP/2.0 200");
  std::vector<Event> es = events();
  const auto* waiting = find<event::MessagesWaiting>(es);
  ASSERT_NE(waiting, nullptr);
  EXPECT_TRUE(waiting->waiting);
  EXPECT_EQ(waiting->account, "sip:alice@example.com");
  EXPECT_EQ(waiting->new_, 2u);
  EXPECT_EQ(waiting->old, 8u);
  EXPECT_EQ(waiting->urgent_new, 0u);
  EXPECT_EQ(waiting->urgent_old, 1u);
  // A PIDF body counts only on a presence subscription.
  ASSERT_EQ(notify(sub, "active", kStart, "n1", "application/pidf+xml",
                   "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:bob@example.com\"/>"),
            "SIP/2.0 200");
  EXPECT_EQ(next_event<event::PresenceChanged>(), nullptr);
}

// Also called with no users, for the deleted document at the end of the conference test.
std::string conference_doc(std::string_view state, uint32_t version, std::string_view users = {}) {
  return "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" entity=\"sip:conf@example.com\" state=\"" +
         std::string(state) + "\" version=\"" + std::to_string(version) + "\">" + std::string(users) +
         "</conference-info>";
}

TEST_F(SubscriptionTest, ConferenceUpdatesAndTheEnd) {
  UsageContext ctx = a.context();
  auto h = AgentInternals::subscriptions(a).subscribe_conference_of(ctx, account,
                                                                    *core::Uri::parse("sip:conf@example.com"), kStart);
  ASSERT_TRUE(h);
  std::string sub = subscribe_sent();
  EXPECT_EQ(field(sub, "Event"), "conference");
  EXPECT_EQ(field(sub, "Accept"), "application/conference-info+xml");
  constexpr std::string_view kType = "application/conference-info+xml";
  const std::string users = "<users><user entity=\"sip:a@x\"/></users>";
  struct Step {
    std::string_view state;
    uint32_t version;
    std::optional<ConferenceUpdate> raised;
  };
  // After version 6 the jump to 8 asks for full state. Until that arrives a partial document is
  // passed over, even with the next number, 9; the full document with the same version 9 is then
  // applied.
  const Step steps[] = {
      {"full", 5, ConferenceUpdate::Applied}, {"partial", 6, ConferenceUpdate::Applied},
      {"partial", 8, std::nullopt},  // Resubscribe: a refresh, no event
      {"partial", 9, std::nullopt},  // AwaitingFullState
      {"full", 9, ConferenceUpdate::Applied},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(notify(sub, "active", kStart, "n1", kType, conference_doc(s.state, s.version, users)), "SIP/2.0 200");
    std::vector<Event> es = events();
    const auto* changed = find<event::ConferenceChanged>(es);
    EXPECT_EQ(changed ? std::optional(changed->update) : std::nullopt, s.raised) << s.state << s.version;
    // Takes the refresh away here. If it stayed parked, or if the next partial document asked
    // again, the count of one for the removal below would fail.
    if (s.version == 8) {
      EXPECT_TRUE(subscribe_sent().starts_with("SUBSCRIBE "));
    }
  }
  ASSERT_NE(a.subscription_commands().subscription_conference(*h), nullptr);
  // Each document names the same entity, so repeated updates must not add the user twice.
  EXPECT_EQ(a.subscription_commands().subscription_conference(*h)->users.size(), 1u);

  ASSERT_EQ(notify(sub, "active", kStart, "n1", kType, conference_doc("deleted", 10)), "SIP/2.0 200");
  std::vector<Event> es = events();
  const auto* changed = find<event::ConferenceChanged>(es);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->update, ConferenceUpdate::Ended);
  // A deleted conference makes the agent unsubscribe by itself. The record stays in the table,
  // marked as ending.
  std::string removal = subscribe_sent();
  EXPECT_EQ(field(removal, "Expires"), "0");
  EXPECT_TRUE(record(*h).ending);
}

TEST_F(SubscriptionTest, ServerNotLocatedEndsAtOnce) {
  // Unlike the fixture's account, this one is given no destination here. The subscribe call still
  // succeeds and returns a handle; the failure comes as an event, with nothing sent.
  AccountConfig c = plain_account();
  c.transport = 1;
  AccountId unlocated = a.add_account(std::move(c));
  auto h = a.subscription_commands().subscribe(
      unlocated, SubscribeRequest::make(*core::Uri::parse("sip:bob@example.com"), "dialog"), kStart);
  ASSERT_TRUE(h);
  EXPECT_TRUE(sent().empty());
  const auto* ended = next_event<event::SubscriptionEnded>();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->reason, SubscriptionEndReason::Unreachable);
  // An unknown account is different: the call itself fails.
  EXPECT_FALSE(a.subscription_commands().subscribe(
      999, SubscribeRequest::make(*core::Uri::parse("sip:bob@example.com"), "dialog"), kStart));
}

// Header names match in any case but must match whole, so Privacy-Note is ignored. A value counts
// as soon as one entry is something other than none; blanks and empty entries do not.
TEST(PrivacyFromHeaders, AnythingButNone) {
  EXPECT_FALSE(privacy_from_headers({}));
  EXPECT_FALSE(privacy_from_headers({{"privacy", " none ; "}}));
  EXPECT_TRUE(privacy_from_headers({{"Privacy", "none;id"}}));
  EXPECT_FALSE(privacy_from_headers({{"Privacy-Note", "id"}}));
}

// Puts a bare call record straight into the table, so the focus commands can be tested without
// setting up a call. It needs the account from the base setup, which therefore runs first.
struct FocusTest : SubscriptionTest {
  CallHandle call = 4;
  void SetUp() override {
    SubscriptionTest::SetUp();
    CallRecord record;
    record.account = account;
    AgentInternals::calls(a).tables().calls.insert_or_assign(call, std::move(record));
  }
  // Returns a reference into the table, so a test can both plant the parameters and see what
  // set_focus made of them.
  std::string& params() { return AgentInternals::calls(a).tables().calls.at(call).addressing.contact_params; }
};

TEST_F(FocusTest, SetFocusEditsOnlyTheMark) {
  // The planted parameter begins with the text of the mark, so a plain substring search would take
  // it for the mark or cut it apart. Setting the mark twice must add it once, and clearing it
  // twice must leave the planted text whole.
  params() = ";isfocused";
  ASSERT_TRUE(a.call_commands().set_focus(call, true));
  ASSERT_TRUE(a.call_commands().set_focus(call, true));
  EXPECT_EQ(params(), ";isfocused;isfocus");
  ASSERT_TRUE(a.call_commands().set_focus(call, false));
  EXPECT_EQ(params(), ";isfocused");
  ASSERT_TRUE(a.call_commands().set_focus(call, false));
  EXPECT_EQ(params(), ";isfocused");
  EXPECT_FALSE(a.call_commands().set_focus(call + 1, true));
}

TEST_F(FocusTest, SubscribesOnlyToAFocus) {
  // Reads the error without checking for success, so it fits only calls that are expected to fail.
  // Comparing kinds leaves other details of the error aside.
  auto error_of = [&](CallHandle c) { return a.call_commands().subscribe_conference(c, kStart).error().kind(); };
  EXPECT_EQ(error_of(call), Error(error::NotAFocus{}).kind());
  EXPECT_EQ(error_of(call + 1), Error(error::NoSuchCall{}).kind());
  EXPECT_EQ(a.call_commands().call_conference_uri(call), std::nullopt);
  // Planting the focus address is all that changes between the refusal above and the successful
  // subscription below, which goes to exactly this address.
  AgentInternals::calls(a).tables().calls.at(call).links.focus_uri = *core::Uri::parse("sip:conf@192.0.2.9:5080");
  ASSERT_TRUE(a.call_commands().call_conference_uri(call));
  EXPECT_EQ(a.call_commands().call_conference_uri(call)->text(), "sip:conf@192.0.2.9:5080");
  ASSERT_TRUE(a.call_commands().subscribe_conference(call, kStart));
  std::string sub = subscribe_sent();
  EXPECT_TRUE(sub.starts_with("SUBSCRIBE sip:conf@192.0.2.9:5080 SIP/2.0\r\n"));
  EXPECT_EQ(field(sub, "Event"), "conference");
}

}  // namespace
}  // namespace tovrek::ua::testing
