// Requests inside a call and its settings through the C ABI against a
// scripted far end: keypad digits by INFO (one at a time, each 2xx raising
// kind 27, the bodies read back by tshark) and into the call's media, the
// checks on digits, durations and methods, the application's header fields
// on the next BYE, the focus flag on this end's Contact, the far end's
// conference URI and a subscription to it; a hung-up call that lasts until
// its BYE is answered or times out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/pcap.hpp"
#include "testing/peers/tshark.hpp"
#include "tovrek-ffi/tests/support/call_dialog_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::body_of;
using testing::far_request;
using testing::far_response;
using testing::field_of;
using testing::last_error_text;

// Each test plays the far end itself: sent_one takes a request the stack wants to transmit, feed
// hands back an answer, and dialog.of lists the events raised since. The helpers below only
// shorten the C calls; a refusal is checked by its status and by last_error_text together.
class CallInDialogTest : public testing::CallDialogFixture {
 protected:
  ::TovrekStatus dtmf(TovrekHandle call, const std::string& digits, uint32_t method, uint32_t duration_ms = 0,
                    TovrekHandle stack_handle = 0) {
    // A stack_handle of zero means the fixture's own stack, so a test that wants a wrong stack
    // handle has to pass something other than zero.
    return tovrek_call_send_dtmf(stack_handle ? stack_handle : handle, call, digits.data(), digits.size(), method,
                                 duration_ms, 0);
  }
  ::TovrekStatus set_headers(TovrekHandle call, const std::vector<std::pair<std::string, std::string>>& fields) {
    // The entries only point into the strings in fields, so the loop binds by reference; a copy
    // made per turn would leave the pointers dangling before the export reads them.
    std::vector<TovrekHeader> headers;
    for (const auto& [name, value] : fields) headers.push_back({name.data(), name.size(), value.data(), value.size()});
    return tovrek_call_set_headers(handle, call, headers.data(), headers.size());
  }
  // The INFOs the stack sends for the digits in turn, each answered 200.
  std::vector<std::string> infos_answered(size_t count) {
    std::vector<std::string> out;
    // The next INFO is looked for only after the last one was answered, because the digits go out
    // one at a time. Asking for five without feeding the answers would find only the first.
    for (size_t i = 0; i < count; ++i) {
      const std::string info = sent_one("INFO ");
      // Running out early returns a short list, so the caller's size check fails instead of an
      // answer being built from an empty request.
      if (info.empty()) break;
      out.push_back(info);
      feed(far_response(info, 200));
    }
    return out;
  }
  // A placed call whose far end answered from a Contact marked `isfocus`.
  TovrekHandle focus_call() {
    TovrekCallConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, target, "sip:conf@127.0.0.1:5070");
    ACCOUNT_TEXT(texts, c, destination, "127.0.0.1:5070");
    const std::string sdp = testing::own_sdp();
    c.sdp = reinterpret_cast<const uint8_t*>(texts(sdp));
    c.sdp_len = sdp.size();
    TovrekHandle call = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_call_place(handle, account, &c, &call, 0), TOVREK_STATUS_OK) << last_error_text();
    const std::string invite = sent_one("INVITE ");
    std::string ok = far_response(invite, 200, "OK", testing::far_offer());
    const std::string plain = "Contact: <sip:bob@127.0.0.1:5070>\r\n";
    // The user part changes as well as the flag: the call is placed to sip:conf but answered from
    // sip:room7, so a test can tell the Contact's URI from the target's. The plain line must match
    // what far_response writes, or replace throws std::out_of_range.
    ok.replace(ok.find(plain), plain.size(), "Contact: <sip:room7@127.0.0.1:5070>;isfocus\r\n");
    feed(ok);
    // Takes away what the 200 made the stack send, so that the caller's next look at the output
    // sees only its own requests.
    sent();
    return call;
  }
};

TEST_F(CallInDialogTest, DigitsAreCheckedBeforeAnythingIsSent) {
  // 0 and 5 are the values just outside the accepted 1 to 4.
  for (uint32_t method : {0u, 5u}) {
    // Neither handle names anything, and yet the error is about the method: that argument is
    // judged before the handles are looked up. The stack handle is one above none because the
    // wrapper would swap a zero for the real stack.
    EXPECT_EQ(dtmf(TOVREK_HANDLE_NONE, "1", method, 0, TOVREK_HANDLE_NONE + 1), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), std::to_string(method) +
                                     " is not a way to send a digit; they are 1 for the media, 2 for INFO with "
                                     "application/dtmf-relay, 3 for INFO with application/dtmf and 4 for the tones in "
                                     "the audio");
  }
  std::string tag;
  TovrekHandle call = answered_with_sdp("dtmf-checks", tag);
  struct Case {
    std::string digits;
    uint32_t duration_ms;
    std::string text;
  };
  // The number in the text is a zero-based position: in "12e" the e is digit 2, and in the third
  // case the four-byte character after the 1 is digit 1. That literal is split before its final 2
  // because the \x80 escape would otherwise swallow it as another hex digit. 39 and 10001 lie one
  // step outside the accepted 40 to 10000 ms.
  for (const Case& c : std::vector<Case>{
           {"", 0, "digits is required and was not given"},
           {"12e", 0, "digit 2 is not one of the sixteen a keypad has"},
           {"1\xF0\x9F\x98\x80" "2", 0, "digit 1 is not one of the sixteen a keypad has"},
           {"\xC3\xA9", 0, "digit 0 is not one of the sixteen a keypad has"},
           {"1", 39, "a tone of 39 ms is shorter than the 40 ms equipment recognises"},
           {"1", 10001, "a tone of 10001 ms is longer than any key is held"},
       }) {
    EXPECT_EQ(dtmf(call, c.digits, 2, c.duration_ms), TOVREK_STATUS_INVALID_ARGUMENT) << c.digits;
    EXPECT_EQ(last_error_text(), c.text);
  }
  // The list is refused whole: "12e" starts with two good digits, and no INFO went out for them
  // either.
  EXPECT_TRUE(sent().empty());
  // The media ways need media this stack runs.
  for (uint32_t method : {1u, 4u}) {
    // The method is valid here, so the refusal is about the call's state and not its argument:
    // answered_with_sdp leaves the media to the application.
    EXPECT_EQ(dtmf(call, "1", method), TOVREK_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error_text(),
              "this call has no media to put a digit in: it was not placed or answered with a media address of its "
              "own, or its negotiation has not settled yet");
  }
}

TEST_F(CallInDialogTest, InfosCarryOneDigitEachAndEachAnswerIsReported) {
  std::string tag;
  TovrekHandle call = answered_with_sdp("dtmf-info", tag);
  // No duration is given, which passes zero; the bodies below show that it becomes 100 ms. The
  // lower-case a and b are accepted and sent as A and B.
  ASSERT_EQ(dtmf(call, "12ab#", 2), TOVREK_STATUS_OK) << last_error_text();
  const auto relay = infos_answered(5);
  ASSERT_EQ(relay.size(), 5u);
  const std::string keys = "12AB#";
  for (size_t i = 0; i < relay.size(); ++i) {
    EXPECT_EQ(field_of(relay[i], "Content-Type"), "application/dtmf-relay");
    EXPECT_EQ(body_of(relay[i]), std::string("Signal=") + keys[i] + "\r\nDuration=100\r\n");
  }
  auto reported = dialog.of(TOVREK_EVENT_KIND_DTMF_SENT);
  ASSERT_EQ(reported.size(), 5u);
  for (size_t i = 0; i < reported.size(); ++i) {
    // The event carries the digit as its character code in the form that was sent, so 'A' is
    // reported for the 'a' asked for.
    EXPECT_EQ(reported[i].digit, uint32_t(keys[i]));
    EXPECT_EQ(reported[i].status_code, 200u);
    EXPECT_EQ(reported[i].call, call);
  }
  // The fifth answer finds no digit waiting, so it starts no further INFO.
  EXPECT_TRUE(sent().empty());

  // The plain body, at both ends of the durations taken.
  ASSERT_EQ(dtmf(call, "*", 3, 40), TOVREK_STATUS_OK) << last_error_text();
  // Queued while the INFO for the star is still unanswered. Each digit keeps the method and
  // duration of its own request, so the two bodies read below differ in form.
  ASSERT_EQ(dtmf(call, "D", 2, 10000), TOVREK_STATUS_OK) << last_error_text();
  const auto more = infos_answered(2);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(field_of(more[0], "Content-Type"), "application/dtmf");
  // This form is the bare digit with no line for the duration, so the 40 ms only has to be
  // accepted; it can't be read back.
  EXPECT_EQ(body_of(more[0]), "*");
  EXPECT_EQ(body_of(more[1]), "Signal=D\r\nDuration=10000\r\n");

  // Everything above has been checked by now, so a machine without tshark loses only the second
  // reading of the bytes.
  if (!tovrek::testing::Tshark::available()) GTEST_SKIP() << "tshark is not installed";
  tovrek::testing::PcapWriter capture;
  for (const std::string& m : relay) {
    // Written from port 5060, the well-known SIP port, by which tshark picks its SIP dissector.
    capture.udp(*SocketAddress::parse("127.0.0.1:5060"), *SocketAddress::parse("127.0.0.1:5070"),
                ByteSpan(reinterpret_cast<const uint8_t*>(m.data()), m.size()), 1);
  }
  tovrek::testing::Tshark tshark;
  auto read = tshark.read(capture, {"-T", "fields", "-e", "sip.Method", "-e", "sip.Content-Type", "-e",
                                    "sip.Content-Length"});
  ASSERT_TRUE(read.ok()) << read.err;
  // 24 is the body's length: "Signal=1" with its line end is 10 bytes, and "Duration=100" with its
  // line end is 14.
  EXPECT_EQ(read.out,
                          "INFO\tapplication/dtmf-relay\t24\nINFO\tapplication/dtmf-relay\t24\n"
                          "INFO\tapplication/dtmf-relay\t24\nINFO\tapplication/dtmf-relay\t24\n"
                          "INFO\tapplication/dtmf-relay\t24\n");
}

TEST_F(CallInDialogTest, AFailedInfoDropsTheDigitsLeft) {
  std::string tag;
  TovrekHandle call = answered_with_sdp("dtmf-busy", tag);
  ASSERT_EQ(dtmf(call, "123", 2), TOVREK_STATUS_OK) << last_error_text();
  // Only the first digit's INFO is on its way at this point; 2 and 3 are still waiting behind it.
  feed(far_response(sent_one("INFO "), 486, "Busy Here"));
  EXPECT_TRUE(sent().empty());
  auto reported = dialog.of(TOVREK_EVENT_KIND_DTMF_SENT);
  // One event for three digits: the refused digit is reported with the far end's code, and the
  // dropped ones raise no event, so an application can't count on one event per digit asked for.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].digit, uint32_t('1'));
  EXPECT_EQ(reported[0].status_code, 486u);
}

TEST_F(CallInDialogTest, DigitsInTheMediaWaitThirtyTwoAtATime) {
  std::string tag;
  TovrekHandle call = answered_with_media("dtmf-media", tag);
  poll();
  // Both queues, telephone events and tones, hold 32 digits.
  EXPECT_EQ(dtmf(call, std::string(33, '5'), 1), TOVREK_STATUS_EXHAUSTED);
  EXPECT_EQ(last_error_text(), "too many digits are already waiting to be sent");
  // The 33 digits refused above left nothing behind. These five now wait as telephone events, and
  // nothing below polls, so they stay in their queue.
  ASSERT_EQ(dtmf(call, "12ab#", 1), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(dtmf(call, std::string(33, '5'), 4), TOVREK_STATUS_EXHAUSTED);
  EXPECT_EQ(last_error_text(), "too many digits are already waiting to be sent");
  // A full 32 tones fit beside the five events already waiting, which shows that the two ways
  // queue apart; one shared limit would see 37 and refuse.
  EXPECT_EQ(dtmf(call, std::string(32, '5'), 4), TOVREK_STATUS_OK) << last_error_text();
  // The limit counts what is already waiting: a single digit is refused because it would be the
  // 33rd.
  EXPECT_EQ(dtmf(call, "5", 4), TOVREK_STATUS_EXHAUSTED);
}

TEST_F(CallInDialogTest, HeaderFieldsGoOnTheCallsNextMessages) {
  std::string tag;
  TovrekHandle call = answered_with_sdp("headers", tag);
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string text;
  };
  // Via is recognised in its compact form v and in lower case too, since SIP field names ignore
  // case. The index names the offending entry: in the second case X-Ok at 0 passes and via at 1 is
  // reported.
  for (const Case& c : std::vector<Case>{
           {{{"v", "SIP/2.0/UDP x"}},
            "headers[0]: Via is written by the stack itself, and a second line of it is a message the two ends read "
            "differently"},
           {{{"X-Ok", "1"}, {"via", "SIP/2.0/UDP x"}},
            "headers[1]: Via is written by the stack itself, and a second line of it is a message the two ends read "
            "differently"},
           {{{"", "1"}}, "headers[0]: name is required and was not given"},
           {{{"X Bad", "1"}}, "headers[0]: the name is not a token"},
       }) {
    EXPECT_EQ(set_headers(call, c.fields), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // The entries are blank and would each fail for a missing name; the error speaks of the count,
  // so the count is checked first.
  std::vector<TovrekHeader> many(65);
  EXPECT_EQ(tovrek_call_set_headers(handle, call, many.data(), many.size()), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "headers_len is 65, and no message takes more than 64 fields of an application's");
  // Null is an error only with a length that isn't zero; null with zero is the empty list used
  // further down to clear the fields.
  EXPECT_EQ(tovrek_call_set_headers(handle, call, nullptr, 2), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "headers is null and headers_len says 2");

  ASSERT_EQ(set_headers(call, {{"X-Conversation-Id", "c-42"}}), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_call_hangup(handle, call, 0), TOVREK_STATUS_OK) << last_error_text();
  // The list is kept with the call until a message goes out; here that is the BYE of the hangup.
  EXPECT_EQ(field_of(sent_one("BYE "), "X-Conversation-Id"), "c-42");

  // An empty list clears them.
  std::string other_tag;
  TovrekHandle other = answered_with_sdp("headers-cleared", other_tag);
  ASSERT_EQ(set_headers(other, {{"X-Conversation-Id", "c-43"}}), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_call_set_headers(handle, other, nullptr, 0), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_call_hangup(handle, other, 0), TOVREK_STATUS_OK);
  EXPECT_EQ(sent_one("BYE ").find("X-Conversation-Id"), std::string::npos);
}

// While the BYE waits for its answer the call is terminating: a second
// hangup succeeds and sends nothing, and "call ended" comes with the answer.
// A BYE never answered ends its call when it times out.
TEST_F(CallInDialogTest, AHungUpCallEndsWhenItsByeIsAnsweredOrTimesOut) {
  // Expects the handle still to name a call, so it can be used only until the call has ended.
  auto state_of = [&](TovrekHandle call) {
    uint32_t state = 0;
    EXPECT_EQ(tovrek_call_state(handle, call, &state), TOVREK_STATUS_OK) << last_error_text();
    return state;
  };
  std::string tag;
  TovrekHandle call = answered_with_sdp("bye-answered", tag);
  ASSERT_EQ(tovrek_call_hangup(handle, call, 0), TOVREK_STATUS_OK) << last_error_text();
  const std::string bye = sent_one("BYE ");
  poll();
  // The BYE was already taken out above, so the empty output below means that this second hangup
  // added no BYE of its own.
  ASSERT_EQ(tovrek_call_hangup(handle, call, 0), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(state_of(call), TOVREK_CALL_STATE_TERMINATING);
  EXPECT_TRUE(dialog.of(TOVREK_EVENT_KIND_CALL_ENDED).empty());

  feed(far_response(bye, 200));
  auto ended = dialog.of(TOVREK_EVENT_KIND_CALL_ENDED);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].call, call);
  // Let go of: the handle is gone with the call.
  EXPECT_EQ(tovrek_call_hangup(handle, call, 0), TOVREK_STATUS_STALE_HANDLE);

  TovrekHandle lost = answered_with_sdp("bye-lost", tag);
  ASSERT_EQ(tovrek_call_hangup(handle, lost, 0), TOVREK_STATUS_OK) << last_error_text();
  // Taken and left unanswered on purpose, so that only the clock can end this call.
  sent_one("BYE ");
  TovrekPollResult result{};
  result.size = sizeof result;
  // 31000 and 33000 ms stand either side of 32 seconds, the 64 times 500 ms after which SIP by
  // default gives up on a request such as BYE. At 31 seconds the call must still be terminating,
  // and the one ended event is the first call's.
  ASSERT_EQ(tovrek_stack_poll(handle, 31000, &result), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(state_of(lost), TOVREK_CALL_STATE_TERMINATING);
  EXPECT_EQ(dialog.of(TOVREK_EVENT_KIND_CALL_ENDED).size(), 1u);
  ASSERT_EQ(tovrek_stack_poll(handle, 33000, &result), TOVREK_STATUS_OK) << last_error_text();
  ended = dialog.of(TOVREK_EVENT_KIND_CALL_ENDED);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1].call, lost);
}

TEST_F(CallInDialogTest, TheFocusFlagStandsOnceOnThisEndsContact) {
  // Both handles are empty and the error is still about the value, so focus is checked before
  // either handle.
  EXPECT_EQ(tovrek_call_set_focus(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, 2), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "focus is 2, and it is one or zero");
  std::string tag;
  TovrekHandle call = answered_with_sdp("focus", tag);
  ASSERT_EQ(tovrek_call_set_focus(handle, call, 1), TOVREK_STATUS_OK) << last_error_text();
  // Set a second time on purpose: below, the first and last place of the flag in the Contact must
  // be the same, so a repeated set may not add a second one.
  ASSERT_EQ(tovrek_call_set_focus(handle, call, 1), TOVREK_STATUS_OK) << last_error_text();
  // Holding sends a new INVITE inside the call, and that is what carries this end's Contact to
  // where the test can read it.
  ASSERT_EQ(tovrek_call_hold(handle, call, 0), TOVREK_STATUS_OK) << last_error_text();
  const std::string hold = sent_one("INVITE ");
  const std::string contact = field_of(hold, "Contact");
  EXPECT_NE(contact.find(";isfocus"), std::string::npos) << contact;
  EXPECT_EQ(contact.find(";isfocus"), contact.rfind(";isfocus")) << contact;
  // The hold has to be answered before the resume, as a dialog takes one INVITE at a time.
  feed(far_response(hold, 200, "OK", testing::far_offer(2, "recvonly")));
  sent();
  // One clear undoes both sets: the flag is a state and not a count.
  ASSERT_EQ(tovrek_call_set_focus(handle, call, 0), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_call_resume(handle, call, 0), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(field_of(sent_one("INVITE "), "Contact").find("isfocus"), std::string::npos);
}

TEST_F(CallInDialogTest, AFocusesConferenceUriIsReadAndSubscribedTo) {
  std::string tag;
  TovrekHandle plain = answered_with_sdp("not-a-focus", tag);
  EXPECT_EQ(tovrek_call_conference_uri(handle, plain, nullptr, 0, nullptr), TOVREK_STATUS_NOT_A_FOCUS);
  EXPECT_EQ(last_error_text(), "the far end of the call did not say it is a conference focus");
  // 7 is a marker: a refused subscribe must leave the caller's variable as it was.
  TovrekHandle subscription = 7;
  EXPECT_EQ(tovrek_call_subscribe_conference(TOVREK_HANDLE_NONE, plain, nullptr, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_subscription is null");
  EXPECT_EQ(tovrek_call_subscribe_conference(handle, plain, &subscription, 0), TOVREK_STATUS_NOT_A_FOCUS);
  EXPECT_EQ(last_error_text(), "the far end of the call did not say it is a conference focus");
  EXPECT_EQ(subscription, 7u);

  TovrekHandle call = focus_call();
  const std::string uri = "sip:room7@127.0.0.1:5070";
  size_t needed = 0;
  // No buffer and no capacity is the way to ask for the size. It includes the closing zero: 24
  // characters of URI give 25.
  EXPECT_EQ(tovrek_call_conference_uri(handle, call, nullptr, 0, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, uri.size() + 1);
  char buffer[64];
  EXPECT_EQ(tovrek_call_conference_uri(handle, call, nullptr, 4, &needed), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "buffer is null and capacity is not zero");
  // Filled with x so that the zero checked at the end can only have been written by the call. The
  // capacity passed is exactly the 25 asked for, the smallest that fits.
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(tovrek_call_conference_uri(handle, call, buffer, needed, nullptr), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(std::string(buffer), uri);
  EXPECT_EQ(buffer[needed - 1], '\0');

  ASSERT_EQ(tovrek_call_subscribe_conference(handle, call, &subscription, 0), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_NE(subscription, 7u);
  const std::string subscribe = sent_one("SUBSCRIBE ");
  // Searching backwards from position 0 matches only at the start. The SUBSCRIBE goes to the URI
  // from the Contact, without its isfocus parameter, and not to the URI the call was placed to.
  EXPECT_EQ(subscribe.rfind("SUBSCRIBE " + uri + " SIP/2.0\r\n", 0), 0u) << subscribe;
  EXPECT_EQ(field_of(subscribe, "Event"), "conference");
  uint32_t state = 0;
  EXPECT_EQ(tovrek_subscription_state(handle, subscription, &state), TOVREK_STATUS_OK) << last_error_text();
}

TEST_F(CallInDialogTest, AFullSubscriptionTableSubscribesNothing) {
  TovrekHandle call = focus_call();
  {
    // The scope drops the guard before the export is called below, so the test doesn't hold the
    // stack's mutex into that call.
    auto guard = stack->stack_mutex().try_lock();
    HandleTable& subscriptions = stack->inner().subscriptions;
    auto spent = std::make_shared<StackTag>(std::make_shared<StackTagTable>(), 250, kGenerationLimit);
    // The table is rebuilt in the same storage with a tag already at the generation limit, which
    // makes it refuse its first handle without having to hand out all the earlier ones.
    std::destroy_at(&subscriptions);
    std::construct_at(&subscriptions, HandleKind::Subscription, spent);
  }
  TovrekHandle subscription = 7;
  EXPECT_EQ(tovrek_call_subscribe_conference(handle, call, &subscription, 0), TOVREK_STATUS_EXHAUSTED);
  EXPECT_EQ(last_error_text(), "this stack has handed out every subscription handle it has room for");
  EXPECT_EQ(subscription, 7u);
  // The handle is refused before any SUBSCRIBE is sent, so the far end never holds a subscription
  // this side has no handle for.
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace tovrek::ffi
