// Placing calls through the C ABI on a stack with no peer: what is refused
// before the stack and in which order, the clock's slack, the config's
// versions and per-call media settings over the account's SRTP policy, the
// RTP range, the consultation and transfer readers, a referral taken with
// stack-run media, and a full calls table.
// The INVITE each call queues is read from tovrek_stack_poll_transmit.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "testing/agent_internals.hpp"
#include "testing/stack_internals.hpp"
#include "tovrek-ffi/call/call_config.hpp"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek/engine/engine.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
using tovrek::ua::testing::AgentInternals;
namespace {

using testing::AccountTexts;
using testing::last_error_text;

// The application's own description of the call. Its port 40000 lies outside the fixture's RTP
// range, and calls carrying it are still placed: the range binds media_address, not an sdp the
// application wrote.
constexpr char kPlaceSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";

// Gives each test a stack with one account and no peer. The configs built here are valid as
// returned, so a test changes one field and any refusal can be put down to that field.
class CallPlaceTest : public testing::StackFixture {
 protected:
  void SetUp() override {
    TovrekStackConfig config = testing::stack_test_config(testing::record_stack_event, &events);
    config.user_agent = "tovrek-test/1";
    config.user_agent_len = std::strlen(config.user_agent);
    config.rtp_port_min = 41000;
    config.rtp_port_max = 41008;
    make(config);
    account = add_account(0);
  }
  // Adds an account whose srtp is the floor for the calls placed on it; 0 leaves it unspecified.
  // The check is an EXPECT because gtest's ASSERT macros need a function returning void, so a
  // failed add shows up as a failed expectation and the test goes on.
  TovrekHandle add_account(uint32_t srtp) {
    TovrekAccountConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, aor, "sip:alice@127.0.0.1");
    ACCOUNT_TEXT(texts, c, contact, "sip:alice@127.0.0.1:5060");
    ACCOUNT_TEXT(texts, c, registrar_address, "127.0.0.1:5099");
    c.srtp = srtp;
    TovrekHandle added = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_account_add(handle, &c, &added), TOVREK_STATUS_OK) << last_error_text();
    return added;
  }
  // A config calling 127.0.0.1:5099 with the application's offer.
  TovrekCallConfig sdp_call() {
    TovrekCallConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, target, "sip:bob@127.0.0.1:5099");
    ACCOUNT_TEXT(texts, c, destination, "127.0.0.1:5099");
    c.sdp = reinterpret_cast<const uint8_t*>(kPlaceSdp);
    c.sdp_len = std::strlen(kPlaceSdp);
    return c;
  }
  // Built from sdp_call with the sdp taken out again, since a config that sets both sdp and
  // media_address is refused. The default port is an even one inside the fixture's range.
  TovrekCallConfig media_call(const std::string& media = "127.0.0.1:41000") {
    TovrekCallConfig c = sdp_call();
    c.sdp = nullptr;
    c.sdp_len = 0;
    ACCOUNT_TEXT(texts, c, media_address, media);
    return c;
  }
  // A `from` of 0 stands for the fixture's account, and the stack is the fixture's own handle. A
  // test that needs a null config or a stack handle of 0 therefore has to call tovrek_call_place
  // itself.
  uint32_t place(const TovrekCallConfig& c, TovrekHandle* out, uint64_t now_ms = 0, TovrekHandle from = 0) {
    return tovrek_call_place(handle, from ? from : account, &c, out, now_ms);
  }
  // The INVITEs queued since the last look.
  std::vector<std::string> invites() {
    std::vector<std::string> out;
    // Empties the transmit queue, dropping whatever is not an INVITE, until a poll fails or hands
    // out no bytes. Because the queue is drained, a test can call this after each step and see
    // just that step's INVITEs.
    for (;;) {
      ::TovrekStatus status = TOVREK_STATUS_OK;
      auto taken = testing::hand_out(tovrek_stack_poll_transmit, handle, status);
      if (status != TOVREK_STATUS_OK || taken.bytes.empty()) break;
      if (taken.bytes.rfind("INVITE ", 0) == 0) out.push_back(taken.bytes);
    }
    return out;
  }
  // Reads the agent beneath the C ABI, so a test can tell a refusal made before the agent from one
  // that left a call behind without a handle. The stack mutex must be free on entry, so a test
  // holding it releases it first.
  size_t agent_calls() {
    auto guard = stack->stack_mutex().try_lock();
    return AgentInternals::calls(StackInternals::agent(stack->inner().stack)).call_ids().size();
  }
  // Copies the stack's recorded refusals under the diagnostics mutex, which is separate from the
  // stack mutex. The copy stays valid once the lock is gone, whatever is recorded later.
  std::vector<RefusalEntry> ring() {
    std::lock_guard lock(stack->diagnostics_mutex());
    return {stack->last_errors().entries().begin(), stack->last_errors().entries().end()};
  }

  // Keeps the characters the configs point at. media_call returns a config made from a string that
  // may be a temporary, so the text has to live as long as the fixture and not just as long as the
  // helper.
  AccountTexts texts;
  TovrekHandle account = TOVREK_HANDLE_NONE;
};

TEST_F(CallPlaceTest, RefusalsComeInTheirOrderAndThoseBeforeTheStackLeaveNoTrace) {
  // Wrong in two ways at once together with the stack handle 0 used below: the error that comes
  // back shows which check runs first.
  TovrekCallConfig both = sdp_call();
  ACCOUNT_TEXT(texts, both, media_address, "127.0.0.1:41000");
  TovrekCallConfig bad_size = sdp_call();
  bad_size.size = 100;
  // An arbitrary value that a refusal must leave untouched. It is compared again after the
  // refusals, here and in the tests below that start from 7.
  TovrekHandle out = 7;
  struct Case {
    const char* what;
    TovrekHandle stack;
    const TovrekCallConfig* config;
    TovrekHandle* out;
    uint32_t status;
    std::string text;
  };
  // Each row passes stack handle 0, and the first also a null config, yet none is reported as a
  // bad handle: out_call is checked first, then the config, and the stack last.
  const std::vector<Case> cases{
      {"null out_call first", 0, nullptr, nullptr, TOVREK_STATUS_INVALID_ARGUMENT, "out_call is null"},
      {"a bad config before a bad stack", 0, &bad_size, &out, TOVREK_STATUS_UNSUPPORTED_VERSION,
       "tovrek_call_config says it is 100 bytes and this build needs at least 152"},
      {"media_address and sdp before the stack", 0, &both, &out, TOVREK_STATUS_INVALID_ARGUMENT,
       "media_address and sdp are both set, and a call has one description of its session: media_address writes it "
       "from this stack's codec order, sdp is one the application wrote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tovrek_call_place(c.stack, account, c.config, c.out, 0), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // With no stack reached there was nowhere to record the three refusals, so this stack's ring
  // must still be empty. That also makes the single entry expected at the end the wrong-kind
  // handle alone.
  EXPECT_TRUE(ring().empty());

  // A call handle where the account goes: recorded, since the stack was reached.
  TovrekHandle call = TOVREK_HANDLE_NONE;
  ASSERT_EQ(place(sdp_call(), &call), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(place(sdp_call(), &out, 0, call), TOVREK_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error_text(), "this handle names a call, and that is not what was asked for here");
  EXPECT_EQ(out, 7u);
  ASSERT_EQ(ring().size(), 1u);
}

TEST_F(CallPlaceTest, TheClockMayLagFiftyMillisecondsAndARefusalDoesNotMoveIt) {
  TovrekHandle out = TOVREK_HANDLE_NONE;
  ASSERT_EQ(place(sdp_call(), &out, 1000), TOVREK_STATUS_OK) << last_error_text();
  // With a last reading of 1000, 949 is 51 ms behind and refused, while 950 below is exactly 50
  // behind and accepted: the limit itself is allowed.
  EXPECT_EQ(place(sdp_call(), &out, 949), TOVREK_STATUS_CLOCK_BEHIND);
  EXPECT_EQ(last_error_text(),
            "now_ms is 949, more than 50 ms behind this stack's last reading of 1000; two threads reading one clock "
            "can disagree by a little, but not by that much");
  EXPECT_EQ(place(sdp_call(), &out, 950), TOVREK_STATUS_OK) << last_error_text();
  // A call that succeeds clears the text the refusal before it left, so an empty text goes with an
  // OK status.
  EXPECT_EQ(last_error_text(), "");
}

TEST_F(CallPlaceTest, ASecondThreadIsToldTheStackIsBusyAndNothingRecordsIt) {
  // The test thread holds the stack for the whole of the other thread's call. The mutex is
  // released only after other.get() returns, so a place that waited for the lock instead of
  // refusing would hang the test here.
  auto held = stack->stack_mutex().try_lock();
  ASSERT_TRUE(held);
  auto other = std::async(std::launch::async, [&] {
    TovrekHandle out = TOVREK_HANDLE_NONE;
    const uint32_t status = place(sdp_call(), &out);
    return std::make_pair(status, last_error_text());
  });
  auto [status, text] = other.get();
  // Released before the checks, because agent_calls and the state text look into the stack that
  // this lock guards.
  held->unlock();
  EXPECT_EQ(status, TOVREK_STATUS_BUSY);
  EXPECT_EQ(text, "this stack is in use by a call on another thread");
  EXPECT_TRUE(ring().empty());
  // The refusal is reported to the thread that met it and nowhere else: neither the ring nor the
  // stack's state text may mention it.
  EXPECT_EQ(state_text().find("in use by a call"), std::string::npos);
  EXPECT_EQ(agent_calls(), 0u);
}

TEST_F(CallPlaceTest, ConfigVersionsAndSettingsAreReadWithTheirOwnSentences) {
  // The oldest version has no follow_redirects: it reads as 0.
  TovrekCallConfig old = sdp_call();
  old.size = 152;
  old.follow_redirects = 1;  // past the caller's 152 bytes: never read
  auto read = read_versioned_call_config(&old);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->follow_redirects, 0u);
  // The size stays the caller's 152 and is not raised to this build's own, so later code can still
  // tell which version was passed.
  EXPECT_EQ(read->size, 152u);

  // A config from a later version: 168 bytes where this build knows 160. The known part is a valid
  // call, so only the tail can be the cause of a refusal.
  std::vector<uint8_t> newer(168, 0);
  TovrekCallConfig base = sdp_call();
  std::memcpy(newer.data(), &base, sizeof base);
  const size_t newer_size = 168;
  // The size is the first member, so writing it at the start of the buffer replaces the 160 copied
  // from base with 168.
  std::memcpy(newer.data(), &newer_size, sizeof newer_size);
  // Byte 164 falls in the unknown tail, bytes 160 to 167. Being nonzero, it means the caller set
  // something, and the call is refused rather than placed with that setting silently ignored.
  newer[164] = 1;
  TovrekHandle out = 7;
  EXPECT_EQ(tovrek_call_place(handle, account, reinterpret_cast<const TovrekCallConfig*>(newer.data()), &out, 0),
            TOVREK_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(last_error_text(),
            "tovrek_call_config carries 8 bytes this build does not know, and they are not zero, so something was set "
            "that nothing here reads");

  struct Case {
    uint32_t srtp, ice, feedback;
    std::string text;
  };
  // Each row goes one past the largest value of a single setting, 7 for srtp, 4 for ice and 2 for
  // feedback, and leaves the others at 0, so the sentence has to name that setting.
  const std::vector<Case> cases{
      {8, 0, 0,
       "srtp is 8, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
       "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP"},
      {0, 5, 0, "ice is 5, and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite"},
      {0, 0, 3, "feedback is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
  };
  for (const Case& c : cases) {
    TovrekCallConfig config = sdp_call();
    config.srtp = c.srtp;
    config.ice = c.ice;
    config.feedback = c.feedback;
    EXPECT_EQ(place(config, &out), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // Read through read_call_settings and not placed, which shows the policy the value maps to and
  // keeps the agent's call count at 0 for the last check.
  TovrekCallConfig sdes_on_avp = sdp_call();
  sdes_on_avp.srtp = TOVREK_SRTP_SDES_ON_AVP;
  EXPECT_EQ(read_call_settings(sdes_on_avp)->srtp, session::SrtpPolicy::BestEffort);

  TovrekCallConfig codecs = sdp_call();
  // Positions count from 0: PCMU is at 0 and the empty name between the commas at 1.
  ACCOUNT_TEXT(texts, codecs, codecs, "PCMU,,opus");
  EXPECT_EQ(place(codecs, &out), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "codecs names nothing at position 1, so the list has a stray comma");
  // Names are compared without regard to case, so OPUS repeats opus. The sentence quotes the
  // second spelling, the one that made the repeat.
  ACCOUNT_TEXT(texts, codecs, codecs, "opus,PCMU,OPUS");
  EXPECT_EQ(place(codecs, &out), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "codecs names OPUS twice, and an offer lists each format once");

  // A text address counts as set with a pointer and no length.
  TovrekCallConfig text = sdp_call();
  text.text_address = "";
  EXPECT_EQ(place(text, &out), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text().rfind("text_address is set without media_address", 0), 0u);
  // With a media_address present the config passes the check that stopped the one before it, and
  // the empty text_address is then refused for being empty.
  TovrekCallConfig text_with_media = media_call();
  text_with_media.text_address = "";
  EXPECT_EQ(place(text_with_media, &out), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "text_address is required and was not given");
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(agent_calls(), 0u);
}

TEST_F(CallPlaceTest, ACallAsksForAtLeastItsAccountsSrtp) {
  const TovrekHandle required = add_account(TOVREK_SRTP_REQUIRED);
  TovrekHandle out = TOVREK_HANDLE_NONE;
  // Offered would let the call go out without SRTP, which is less than the account's Required. The
  // refusal is a policy status of its own, and no INVITE may have been queued.
  TovrekCallConfig offered = media_call();
  offered.srtp = TOVREK_SRTP_OFFERED;
  EXPECT_EQ(place(offered, &out, 0, required), TOVREK_STATUS_SECURITY_POLICY);
  EXPECT_EQ(last_error_text(),
            "this call asked for Offered, and its account requires SRTP (Required): a call may ask for more than its "
            "account and never for less");
  EXPECT_TRUE(invites().empty());

  // Requiring DTLS-SRTP is no weaker than the account's Required, so the call may replace the
  // account's mode with its own, and the offer's profile shows the DTLS one.
  TovrekCallConfig dtls = media_call();
  dtls.srtp = TOVREK_SRTP_DTLS_REQUIRED;
  ASSERT_EQ(place(dtls, &out, 0, required), TOVREK_STATUS_OK) << last_error_text();
  auto sent = invites();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("UDP/TLS/RTP/SAVP"), std::string::npos) << sent[0];

  // Naming only ICE keeps the account's Required: SDES on RTP/SAVP.
  TovrekCallConfig ice_only = media_call("10.1.2.3:41002");
  // Setting one media field must not reset the others to their defaults: if it did, srtp would
  // fall back to unspecified and this offer would go out as plain RTP/AVP.
  ice_only.ice = TOVREK_ICE_OFFERED;
  ASSERT_EQ(place(ice_only, &out, 0, required), TOVREK_STATUS_OK) << last_error_text();
  sent = invites();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("m=audio 41002 RTP/SAVP"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("a=crypto:"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("a=ice-ufrag:"), std::string::npos) << sent[0];

  // Naming nothing on that account keeps it too.
  TovrekHandle plain = TOVREK_HANDLE_NONE;
  ASSERT_EQ(place(media_call("127.0.0.1:41004"), &plain, 0, required), TOVREK_STATUS_OK) << last_error_text();
  sent = invites();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("m=audio 41004 RTP/SAVP"), std::string::npos) << sent[0];
}

TEST_F(CallPlaceTest, AMediaCallOffersTheStacksCodecOrderAndJoinsTheMediaCalls) {
  TovrekHandle out = TOVREK_HANDLE_NONE;
  ASSERT_EQ(place(media_call(), &out), TOVREK_STATUS_OK) << last_error_text();
  auto sent = invites();
  ASSERT_EQ(sent.size(), 1u);
  // The build's default order: opus, G722, PCMU, PCMA.
  const size_t opus = sent[0].find("opus/48000"), g722 = sent[0].find("G722/8000"),
               pcmu = sent[0].find("PCMU/8000"), pcma = sent[0].find("PCMA/8000");
  // Checking the last codec is enough. A name that is missing gives npos, the largest size_t, so
  // once PCMA is found the three comparisons below can hold only if the other three were found
  // too, and in this order.
  ASSERT_NE(pcma, std::string::npos) << sent[0];
  EXPECT_LT(opus, g722);
  EXPECT_LT(g722, pcmu);
  EXPECT_LT(pcmu, pcma);
  EXPECT_NE(sent[0].find("m=audio 41000 RTP/AVP "), std::string::npos) << sent[0];
  auto guard = stack->stack_mutex().try_lock();
  // The handle is turned into the agent's call id through the stack's own table, under the stack
  // mutex, since the media set and the agent are keyed by that id.
  auto id = stack->inner().calls.lookup(out);
  ASSERT_TRUE(id);
  EXPECT_TRUE(StackInternals::media_calls(stack->inner().stack).contains(*id));
  // 0 is the answer for a call the agent knows and did not receive, so the id names a placed call.
  EXPECT_EQ(StackInternals::agent(stack->inner().stack).call_commands().call_is_incoming(*id), 0);
}

TEST_F(CallPlaceTest, MediaPortsOutsideTheRangeAndStrayTransportsAreRefusedBeforeAnyInvite) {
  const std::string range_text =
      "and this stack's RTP range 41000..41008 hands out only even ports with the odd port above them inside it; "
      "tovrek_stack_rtp_port_reserve gives one";
  TovrekHandle out = 7;
  // One port for each way to miss the range: 41001 is odd, 41008 is even but its partner 41009 is
  // past the end, and 40998 lies below the start. The ports that pass are 41000, 41002, 41004 and
  // 41006.
  for (const char* media : {"127.0.0.1:41001", "127.0.0.1:41008", "127.0.0.1:40998"}) {
    SCOPED_TRACE(media);
    EXPECT_EQ(place(media_call(media), &out), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(last_error_text().find(range_text), std::string::npos) << last_error_text();
  }
  // The same transport value is refused for two different reasons. Here there is no destination to
  // read it with; in the next config there is one, and the stack lacks that transport.
  TovrekCallConfig stray = sdp_call();
  stray.destination = nullptr;
  stray.destination_len = 0;
  stray.transport = 2;
  EXPECT_EQ(place(stray, &out), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(),
            "transport is read together with destination; a call with no destination override already goes out on "
            "its account's own transport");
  TovrekCallConfig unbound = sdp_call();
  unbound.transport = 2;
  EXPECT_EQ(place(unbound, &out), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text().rfind("transport 2 is not one this stack has", 0), 0u) << last_error_text();

  // The numbers are the lengths of the name and the value. The fixture already gives the stack a
  // user_agent, so this header would put a second User-Agent line in the INVITE.
  TovrekHeader agent_header{"User-Agent", 10, "other/2", 7};
  TovrekCallConfig header = sdp_call();
  header.headers = &agent_header;
  header.headers_len = 1;
  EXPECT_EQ(place(header, &out), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(),
            "headers[0]: User-Agent is written by the stack, from tovrek_stack_config_t::user_agent, and a second line "
            "of it is a message the two ends read differently");
  EXPECT_EQ(out, 7u);
  EXPECT_TRUE(invites().empty());
  EXPECT_EQ(agent_calls(), 0u);
}

TEST_F(CallPlaceTest, ConsultAndAcceptTransferRefuseWhatTheyDoNotRead) {
  TovrekHandle call = TOVREK_HANDLE_NONE;
  ASSERT_EQ(place(sdp_call(), &call), TOVREK_STATUS_OK) << last_error_text();
  TovrekCallConfig with_media = media_call();
  TovrekCallConfig with_text = sdp_call();
  ACCOUNT_TEXT(texts, with_text, text_address, "127.0.0.1:41010");
  TovrekCallConfig with_target = sdp_call();
  // The target is taken out so that focus is the only field left to refuse; with it the config
  // would be refused in the same way as with_target.
  TovrekCallConfig as_focus = sdp_call();
  as_focus.target = nullptr;
  as_focus.target_len = 0;
  as_focus.focus = 1;
  // Nothing in this config is refused by the reader, so the call gets through to the agent and the
  // refusal comes from the state of the call instead.
  TovrekCallConfig untargeted = as_focus;
  untargeted.focus = 0;

  TovrekHandle out = 7;
  using Export = ::TovrekStatus (*)(TovrekHandle, TovrekHandle, const TovrekCallConfig*, TovrekHandle*, uint64_t);
  struct Case {
    Export run;
    const TovrekCallConfig* config;
    TovrekHandle* out;
    uint32_t status;
    std::string text;  // the start of the last error
  };
  // The two null rows show that the out pointer is checked before the config. The others each
  // carry one field the export does not take, except the last, whose config is acceptable.
  const std::vector<Case> cases{
      {tovrek_call_consult, nullptr, nullptr, TOVREK_STATUS_INVALID_ARGUMENT, "out_consultation is null"},
      {tovrek_call_consult, &with_media, &out, TOVREK_STATUS_NOT_SUPPORTED,
       "media_address is set and this build cannot manage the media of a consultation leg; place it with sdp and "
       "run its audio in the application"},
      {tovrek_call_consult, &with_text, &out, TOVREK_STATUS_INVALID_ARGUMENT,
       "text_address is set without media_address"},
      {tovrek_call_accept_transfer, nullptr, nullptr, TOVREK_STATUS_INVALID_ARGUMENT, "out_placed is null"},
      {tovrek_call_accept_transfer, &with_target, &out, TOVREK_STATUS_INVALID_ARGUMENT,
       "target is not read here: tovrek_call_accept_transfer places the call the far end already named when it "
       "asked for the transfer, and a target of the caller's own would be a second one contradicting it"},
      {tovrek_call_accept_transfer, &as_focus, &out, TOVREK_STATUS_INVALID_ARGUMENT,
       "focus is not read here: a transferred call is placed to the target the far end named, and a focus says so "
       "on a call it places itself"},
      // No transfer was asked on this call: the agent's refusal.
      {tovrek_call_accept_transfer, &untargeted, &out, TOVREK_STATUS_WRONG_STATE, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(c.run(handle, call, c.config, c.out, 0), c.status);
    // Only the start of the text is compared. An empty expected text matches any sentence, so the
    // last row checks the status alone.
    EXPECT_EQ(last_error_text().rfind(c.text, 0), 0u) << last_error_text();
  }
  EXPECT_EQ(out, 7u);
}

TEST_F(CallPlaceTest, AMediaSocketWhoseStunAnswerIsOutstandingIsWrongState) {
  // SetUp's stack has no STUN server, so it is replaced by one that has. The old account went with
  // the old stack, which is why an account is added again below.
  tovrek_stack_destroy(handle);
  handle = TOVREK_HANDLE_NONE;
  TovrekStackConfig config = testing::stack_test_config(testing::record_stack_event, &events);
  config.nat = TOVREK_NAT_STUN;
  config.stun_server = "127.0.0.1:9";  // never answers
  config.stun_server_len = std::strlen(config.stun_server);
  make(config);
  account = add_account(0);
  const std::string media = "127.0.0.1:41000";
  // Starts the mapping for this very socket. No answer is ever fed in, so it is still outstanding
  // when the call names the same address: its public address is not known yet and the offer cannot
  // be written.
  ASSERT_EQ(tovrek_stack_nat_map(handle, media.data(), media.size(), 0), TOVREK_STATUS_OK) << last_error_text();
  TovrekHandle out = 7;
  EXPECT_EQ(place(media_call(media), &out), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(),
            "the STUN server has not answered for 127.0.0.1:41000 yet: wait for TOVREK_EVENT_KIND_NAT_MAPPING about "
            "it, which arrives within five and a half seconds either way");
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(agent_calls(), 0u);
}

TEST_F(CallPlaceTest, AFullCallsTableRefusesBeforeTheAgentMakesACall) {
  {
    auto guard = stack->stack_mutex().try_lock();
    HandleTable& calls = stack->inner().calls;
    // A tag whose generation already stands at the limit, so a table built on it has no handle
    // left to give. That reaches the full state without placing calls until the table runs out.
    auto spent = std::make_shared<StackTag>(std::make_shared<StackTagTable>(), 250, kGenerationLimit);
    // The table is rebuilt in place because it is a member of the live stack. No call has been
    // placed yet, so no handle is lost with the old one. The block ends before place is called,
    // which would otherwise find the stack locked and report it busy.
    std::destroy_at(&calls);
    std::construct_at(&calls, HandleKind::Call, spent);
  }
  TovrekHandle out = 7;
  EXPECT_EQ(place(sdp_call(), &out), TOVREK_STATUS_EXHAUSTED);
  EXPECT_EQ(last_error_text(), "no room for another call on this stack");
  EXPECT_EQ(out, 7u);
  // The room for a handle is checked before the agent acts. In the other order a refused call
  // would remain in the agent, with its INVITE queued and no handle to end it by.
  EXPECT_EQ(agent_calls(), 0u);
  EXPECT_TRUE(invites().empty());
  // A call with stack-run media meets the same check and must leave as little behind.
  EXPECT_EQ(place(media_call(), &out), TOVREK_STATUS_EXHAUSTED);
  EXPECT_EQ(agent_calls(), 0u);
  EXPECT_TRUE(invites().empty());
}

// --- Referrals placed with stack-run media ---------------------------------

struct ReferralEvents {
  // Handles of the referrals in the order they arrived, so the newest is at the back.
  std::vector<TovrekHandle> waiting;
};

// Keeps only referral events with a status code of 0 and skips those that carry a status, so that
// the back of the list stays a referral the host can still accept.
void record_referral_event(const TovrekEvent* event, void* user_data) {
  if (event->kind == TOVREK_EVENT_KIND_REFERRAL && event->payload.referral.status_code == 0)
    static_cast<ReferralEvents*>(user_data)->waiting.push_back(event->call);
}

// An out-of-dialog REFER to alice asking for a call to dave.
std::string referral_request(int n) {
  // The number goes into the branch, the From tag and the Call-ID. Without it a second REFER would
  // look like a retransmission of the first and raise no new event.
  const std::string tag = std::to_string(n);
  return "REFER sip:alice@127.0.0.1:5060 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-refer-" + tag + "\r\n"
         "From: <sip:carol@127.0.0.1:5070>;tag=carol" + tag + "\r\n"
         "To: <sip:alice@127.0.0.1:5060>\r\n"
         "Call-ID: referral-" + tag + "\r\n"
         "CSeq: 1 REFER\r\n"
         "Contact: <sip:carol@127.0.0.1:5070>\r\n"
         "Max-Forwards: 70\r\n"
         "Refer-To: <sip:dave@127.0.0.1:5099>\r\n"
         "Content-Length: 0\r\n\r\n";
}

class CallPlaceReferralTest : public CallPlaceTest {
 protected:
  // Takes the place of the base SetUp and does not call it, since referrals have to be turned on
  // and the events sent to the referral recorder when the stack is made.
  void SetUp() override {
    TovrekStackConfig config = testing::stack_test_config(record_referral_event, &referrals);
    config.referrals = TOVREK_TOGGLE_ON;
    config.rtp_port_min = 41000;
    config.rtp_port_max = 41008;
    make(config);
    account = add_account(referral_account_srtp());
  }
  // Lets a derived fixture choose the account's SRTP. The override takes effect because gtest
  // calls SetUp on the finished object, not from a constructor.
  virtual uint32_t referral_account_srtp() const { return 0; }
  // The REFER arrives; the referral's handle comes from its event.
  TovrekHandle referral(int n) {
    // Returns the newest recorded referral, and no handle only if none has been recorded at all.
    receive_and_poll(referral_request(n), "127.0.0.1:5070");
    return referrals.waiting.empty() ? TOVREK_HANDLE_NONE : referrals.waiting.back();
  }
  TovrekCallConfig transfer_config(const std::string& media) {
    TovrekCallConfig c = media_call(media);
    // Accepting a transfer refuses a config with a target, as the far end has already named one;
    // media_call sets it, so it is cleared here.
    c.target = nullptr;
    c.target_len = 0;
    return c;
  }

  ReferralEvents referrals;
};

TEST_F(CallPlaceReferralTest, AReferralAcceptedWithAMediaAddressOffersThatSocketAndJoinsTheMediaCalls) {
  struct Case {
    const char* what;
    TovrekSrtp srtp;
    // The spaces on both sides are part of the match: they pin the whole profile field of the m=
    // line.
    std::string profile;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"the defaults", TOVREK_SRTP_DEFAULT, " RTP/AVP "},
                                         {"a call's own SRTP", TOVREK_SRTP_OFFERED, " RTP/SAVP "}}) {
    SCOPED_TRACE(c.what);
    const TovrekHandle asked = referral(++n);
    ASSERT_NE(asked, TOVREK_HANDLE_NONE);
    TovrekHandle placed = 7;
    // A socket the RTP range does not hand out is refused before the agent: the referral still waits.
    TovrekCallConfig odd = transfer_config("127.0.0.1:41001");
    // The same referral is accepted a few lines below, which shows that this refusal did not use
    // it up.
    EXPECT_EQ(tovrek_call_accept_transfer(handle, asked, &odd, &placed, 0), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(placed, 7u);
    EXPECT_TRUE(invites().empty());

    // Gives each round a socket of its own inside the range: 41002 for the first referral and
    // 41004 for the second.
    const std::string media = "127.0.0.1:4100" + std::to_string(2 * n);
    TovrekCallConfig config = transfer_config(media);
    config.srtp = c.srtp;
    ASSERT_EQ(tovrek_call_accept_transfer(handle, asked, &config, &placed, 0), TOVREK_STATUS_OK) << last_error_text();
    auto sent = invites();
    ASSERT_EQ(sent.size(), 1u);
    // The config carries no target, so dave's address can only have come from the REFER's
    // Refer-To.
    EXPECT_EQ(sent[0].rfind("INVITE sip:dave@127.0.0.1:5099 SIP/2.0\r\n", 0), 0u) << sent[0];
    EXPECT_NE(sent[0].find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("m=audio " + media.substr(10) + c.profile), std::string::npos) << sent[0];
    {
      // The lock lasts only for this block, since accepting the transfer again below needs the
      // stack free. Both the media set and the engine's entry are checked: the call must be listed
      // and bound to the socket the host named.
      auto guard = stack->stack_mutex().try_lock();
      auto id = stack->inner().calls.lookup(placed);
      ASSERT_TRUE(id);
      EXPECT_TRUE(StackInternals::media_calls(stack->inner().stack).contains(*id));
      ASSERT_NE(StackInternals::engine(stack->inner().stack).call_entry(*id), nullptr);
      EXPECT_EQ(to_string(StackInternals::engine(stack->inner().stack).call_entry(*id)->media_address), media);
    }
    // The referral is consumed: its handle is stale.
    EXPECT_EQ(tovrek_call_accept_transfer(handle, asked, &config, &placed, 0), TOVREK_STATUS_STALE_HANDLE);
  }
}

// The referral's account requires SRTP: the call it asks for goes out on that
// account and so under its mode, even when the host sets nothing for the call.
class CallPlaceRequiredReferralTest : public CallPlaceReferralTest {
 protected:
  uint32_t referral_account_srtp() const override { return TOVREK_SRTP_REQUIRED; }
};

TEST_F(CallPlaceRequiredReferralTest, AReferralOnARequiredAccountOffersSrtpWithDefaults) {
  const TovrekHandle asked = referral(1);
  ASSERT_NE(asked, TOVREK_HANDLE_NONE);
  // srtp is left at 0, so the RTP/SAVP profile and the crypto line expected below can come only
  // from the account.
  TovrekCallConfig config = transfer_config("127.0.0.1:41002");
  TovrekHandle placed = 7;
  ASSERT_EQ(tovrek_call_accept_transfer(handle, asked, &config, &placed, 0), TOVREK_STATUS_OK) << last_error_text();
  auto sent = invites();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("m=audio 41002 RTP/SAVP "), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("a=crypto:"), std::string::npos) << sent[0];
}

}  // namespace
}  // namespace tovrek::ffi
