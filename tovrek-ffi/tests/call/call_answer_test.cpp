// Answering and ringing an incoming call with media the stack runs: the
// description carries the socket the host named, the call joins the media
// calls, a config's new-call fields are refused before the stack, and the
// socket is checked even when the far end's offer is in hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/stack_internals.hpp"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::AccountTexts;
using testing::last_error_text;

// Content-Length must match the body exactly, so an edit to the description has to change it too.
// The eight body lines with their CRLFs are 5 + 26 + 5 + 20 + 7 + 25 + 22 + 12 = 122 bytes.
constexpr char kOfferingInvite[] =
    "INVITE sip:alice@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-answer-1\r\n"
    "From: <sip:bob@127.0.0.1:5070>;tag=bob1\r\n"
    "To: <sip:alice@127.0.0.1:5060>\r\n"
    "Call-ID: answer-test-1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:bob@127.0.0.1:5070>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 122\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 42000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=sendrecv\r\n";

struct AnswerEvents {
  std::vector<TovrekHandle> incoming;
};

// The stack calls this with the user_data given in its config, which is the fixture's `seen`. Only
// incoming calls are noted, so other events cannot disturb the count that incoming_call checks.
void record_answer_event(const TovrekEvent* event, void* user_data) {
  if (event->kind == TOVREK_EVENT_KIND_INCOMING_CALL) static_cast<AnswerEvents*>(user_data)->incoming.push_back(event->call);
}

class CallAnswerTest : public testing::StackFixture {
 protected:
  // Each test begins with a stack that has no STUN server; a test that needs one calls start again
  // with its address.
  void SetUp() override { start({}); }
  void start(const std::string& stun_server) {
    // A second start in one test finds the stack from SetUp still there, so that one is destroyed
    // before the new one is made. `seen` is not cleared, so a restart has to come before the first
    // incoming_call, which expects exactly one call.
    if (handle != TOVREK_HANDLE_NONE) tovrek_stack_destroy(handle);
    handle = TOVREK_HANDLE_NONE;
    TovrekStackConfig config = testing::stack_test_config(record_answer_event, &seen);
    // The tests rely on this range: 41000, 41002 and 41004 lie inside it and 41100 lies outside.
    config.rtp_port_min = 41000;
    config.rtp_port_max = 41008;
    if (!stun_server.empty()) {
      config.nat = TOVREK_NAT_STUN;
      // The config points into the caller's string, which stays alive until start returns.
      config.stun_server = stun_server.c_str();
      config.stun_server_len = stun_server.size();
    }
    make(config);
  }
  // The INVITE arrives and its call handle is taken from the event.
  TovrekHandle incoming_call() {
    receive_and_poll(kOfferingInvite, "127.0.0.1:5070");
    // An ASSERT cannot be used in a function that returns a value, so a missing call is reported
    // here and the line below returns no handle instead of reading an empty vector.
    EXPECT_EQ(seen.incoming.size(), 1u);
    // What the stack queued on receiving the INVITE is thrown away, so the next sent() holds only
    // what the test's own action produced.
    sent();
    return seen.incoming.empty() ? TOVREK_HANDLE_NONE : seen.incoming.back();
  }
  // The messages queued since the last look.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (;;) {
      ::TovrekStatus status = TOVREK_STATUS_OK;
      auto taken = testing::hand_out(tovrek_stack_poll_transmit, handle, status);
      // Empty bytes with an OK status mean the queue has run dry, which is the normal way out of
      // the loop.
      if (status != TOVREK_STATUS_OK || taken.bytes.empty()) break;
      out.push_back(taken.bytes);
    }
    return out;
  }
  TovrekCallConfig media_config(const std::string& media) {
    TovrekCallConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, media_address, media);
    return c;
  }
  // How often the call stands in the stack's media calls.
  size_t media_call_entries(TovrekHandle call) {
    auto guard = stack->stack_mutex().try_lock();
    auto id = stack->inner().calls.lookup(call);
    // Media calls are kept by the stack's own call id, so the handle is translated first. A handle
    // that translates to nothing also gives 0.
    return id ? StackInternals::media_calls(stack->inner().stack).count(*id) : 0;
  }

  AnswerEvents seen;
  AccountTexts texts;
};

TEST_F(CallAnswerTest, AnswerMediaDescribesTheNamedSocketAndJoinsTheMediaCalls) {
  // An address with no port, which is refused with a message naming the field. An address that is
  // not given at all gets a different message below.
  const std::string bad = "127.0.0.1";
  // Refused before the stack: no stack handle is needed to hear it.
  EXPECT_EQ(tovrek_call_answer_media(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, bad.data(), bad.size(), 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_NE(last_error_text().find("media_address is "), std::string::npos) << last_error_text();
  EXPECT_EQ(tovrek_call_answer_media(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, nullptr, 0, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "media_address is required and was not given");

  TovrekHandle call = incoming_call();
  const std::string media = "127.0.0.1:41000";
  ASSERT_EQ(tovrek_call_answer_media(handle, call, media.data(), media.size(), 0), TOVREK_STATUS_OK)
      << last_error_text();
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  // rfind with position 0 looks only at the start of the text, so this asks whether the message
  // begins with the status line.
  EXPECT_EQ(out[0].rfind("SIP/2.0 200 ", 0), 0u) << out[0];
  EXPECT_NE(out[0].find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << out[0];
  // The port is the host's 41000, not the offer's 42000, and the payload is 0, the one the INVITE
  // offered.
  EXPECT_NE(out[0].find("m=audio 41000 RTP/AVP 0"), std::string::npos) << out[0];
  EXPECT_EQ(media_call_entries(call), 1u);
}

TEST_F(CallAnswerTest, RingMediaThenAnswerWithKeepTheAddressAndJoinTheMediaCallsOnce) {
  TovrekHandle call = incoming_call();
  TovrekCallConfig config = media_config("127.0.0.1:41002");
  ASSERT_EQ(tovrek_call_ring_media(handle, call, &config, 0), TOVREK_STATUS_OK) << last_error_text();
  // Taking the 183 out of the queue here leaves the 200 alone in the next look, which is why both
  // sizes are 1.
  auto early = sent();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].rfind("SIP/2.0 183 ", 0), 0u) << early[0];
  EXPECT_NE(early[0].find("m=audio 41002 "), std::string::npos) << early[0];
  // The same config is given again, and the 200 has to repeat port 41002 from the 183: the far end
  // may already be sending media there.
  ASSERT_EQ(tovrek_call_answer_with(handle, call, &config, 0), TOVREK_STATUS_OK) << last_error_text();
  auto answered = sent();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].rfind("SIP/2.0 200 ", 0), 0u) << answered[0];
  EXPECT_NE(answered[0].find("m=audio 41002 "), std::string::npos) << answered[0];
  EXPECT_EQ(media_call_entries(call), 1u);
  auto guard = stack->stack_mutex().try_lock();
  // The count above looks only at this call's id. The total size also catches an extra entry made
  // under some other id.
  EXPECT_EQ(StackInternals::media_calls(stack->inner().stack).size(), 1u);
}

TEST_F(CallAnswerTest, AConfigOfAnExistingCallRefusesNewCallFieldsBeforeTheStack) {
  struct Case {
    const char* field;
    void (*set)(TovrekCallConfig&);
  };
  // These are static so that the lambdas below can name them without a capture; a lambda with a
  // capture would not convert to the plain function pointer in `set`.
  static const uint8_t kSomeSdp[] = {'v'};
  static const TovrekHeader kSomeHeader{};
  const Case cases[] = {
      {"target", [](TovrekCallConfig& c) { c.target = "sip:x@y", c.target_len = 7; }},
      {"sdp", [](TovrekCallConfig& c) { c.sdp = kSomeSdp, c.sdp_len = 1; }},
      {"destination", [](TovrekCallConfig& c) { c.destination = "127.0.0.1:5", c.destination_len = 11; }},
      {"transport", [](TovrekCallConfig& c) { c.transport = 2; }},
      {"keep_all_forks", [](TovrekCallConfig& c) { c.keep_all_forks = 1; }},
      {"headers", [](TovrekCallConfig& c) { c.headers = &kSomeHeader, c.headers_len = 1; }},
  };
  // Each case starts from a config that has a well-formed media address and adds one field, so the
  // refusal can come only from that field.
  for (const Case& k : cases) {
    TovrekCallConfig config = media_config("127.0.0.1:41000");
    k.set(config);
    // Both exports have the same signature and must refuse alike. With no stack and no call given,
    // an answer about the field shows that the config is judged before the handles.
    for (auto answer : {tovrek_call_answer_with, tovrek_call_ring_media}) {
      EXPECT_EQ(answer(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, &config, 0), TOVREK_STATUS_INVALID_ARGUMENT) << k.field;
      EXPECT_EQ(last_error_text(), std::string(k.field) +
                                       " is not read here: the call already exists, and only media_address, srtp, "
                                       "codecs, ice, text_address, feedback and focus apply to one");
    }
  }
  // With only size set, no new-call field is in the way, so the check reaches the media address
  // and finds it missing.
  TovrekCallConfig none{};
  none.size = sizeof none;
  EXPECT_EQ(tovrek_call_answer_with(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, &none, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "media_address is required and was not given");
}

TEST_F(CallAnswerTest, TheSocketIsCheckedEvenWithTheFarEndsOfferInHand) {
  start("127.0.0.1:9");  // a STUN server that never answers
  TovrekHandle call = incoming_call();
  const std::string outside = "127.0.0.1:41100";
  // 41100 is past the top of the range, 41008, and is refused for that before the STUN server
  // comes into it.
  EXPECT_EQ(tovrek_call_answer_media(handle, call, outside.data(), outside.size(), 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_NE(last_error_text().find("RTP range 41000..41008"), std::string::npos) << last_error_text();
  const std::string media = "127.0.0.1:41004";
  // This address is in range, and its mapping is asked for but never answered, so the attempts
  // below get past the range check and stop at the missing STUN answer.
  ASSERT_EQ(tovrek_stack_nat_map(handle, media.data(), media.size(), 0), TOVREK_STATUS_OK) << last_error_text();
  // Whatever the mapping queued is dropped, so the empty queue checked further down shows that the
  // three refused attempts sent nothing.
  sent();
  TovrekCallConfig config = media_config(media);
  EXPECT_EQ(tovrek_call_answer_media(handle, call, media.data(), media.size(), 0), TOVREK_STATUS_WRONG_STATE);
  EXPECT_NE(last_error_text().find("the STUN server has not answered for 127.0.0.1:41004 yet"), std::string::npos)
      << last_error_text();
  EXPECT_EQ(tovrek_call_answer_with(handle, call, &config, 0), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(tovrek_call_ring_media(handle, call, &config, 0), TOVREK_STATUS_WRONG_STATE);
  EXPECT_TRUE(sent().empty());
  // A refused answer must not leave the call half joined to the media calls.
  EXPECT_EQ(media_call_entries(call), 0u);
}

}  // namespace
}  // namespace tovrek::ffi
