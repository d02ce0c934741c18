// Joined pairs through the exports: three answered calls (two PCMU, one
// G722) are joined, refused, left, and dissolved by one call's end, which
// tells the partner; a join beside a mix on another thread never deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/deadline.hpp"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/media_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;

// Filled in order of arrival. The fixture passes its address as the callback's user data, so it
// has to outlive the stack's last event.
struct JoinSeen {
  std::vector<std::pair<uint32_t, TovrekHandle>> events;  // kind, call
};

void record_join_event(const TovrekEvent* event, void* user_data) {
  static_cast<JoinSeen*>(user_data)->events.emplace_back(event->kind, event->call);
}

// n goes into the branch, the From tag and the Call-ID, which keeps the calls apart although they
// share one address. codec_lines begins with the payload number that finishes the m= line, as in
// "0" followed by its rtpmap line, and must end with a line end because a=sendrecv follows
// directly.
std::string join_test_invite(int n, uint16_t port, const std::string& codec_lines) {
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                          std::to_string(port) + " RTP/AVP " + codec_lines + "a=sendrecv\r\n";
  return "INVITE sip:alice@127.0.0.1:5060 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-join-" +
         std::to_string(n) + "\r\nFrom: <sip:bob@127.0.0.1:5070>;tag=join" + std::to_string(n) +
         "\r\nTo: <sip:alice@127.0.0.1:5060>\r\nCall-ID: join-test-" + std::to_string(n) +
         "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:5070>\r\nMax-Forwards: 70\r\n"
         "Content-Type: application/sdp\r\nContent-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// Every test starts with three calls already answered and acknowledged, an empty event list and
// nothing waiting to be sent, so whatever it then sees comes from its own steps.
class CallJoinTest : public testing::StackFixture {
 protected:
  void SetUp() override {
    TovrekStackConfig config = testing::stack_test_config(record_join_event, &seen);
    // The range has to hold the local ports the calls are answered on: 41000, 41002 and 41004
    // here, and 41006 for the fourth call one test adds.
    config.rtp_port_min = 41000;
    config.rtp_port_max = 41010;
    make(config);
    pcmu_a = answered(1, 42000, "0\r\na=rtpmap:0 PCMU/8000\r\n", "127.0.0.1:41000");
    pcmu_b = answered(2, 42002, "0\r\na=rtpmap:0 PCMU/8000\r\n", "127.0.0.1:41002");
    g722 = answered(3, 42004, "9\r\na=rtpmap:9 G722/8000\r\n", "127.0.0.1:41004");
  }
  void TearDown() override {
    // The media handles are given back while the stack still exists; the base class takes the
    // stack down afterwards.
    for (TovrekHandle media : minted) tovrek_media_release(media);
    StackFixture::TearDown();
  }
  // An incoming call answered with media this stack runs.
  TovrekHandle answered(int n, uint16_t port, const std::string& codec_lines, const std::string& media) {
    receive_and_poll(join_test_invite(n, port, codec_lines), "127.0.0.1:5070");
    TovrekHandle call = TOVREK_HANDLE_NONE;
    // The event is the only source of the new call's handle. The list is emptied at the end of
    // each answer, so an earlier call can't be picked up here.
    for (const auto& [kind, named] : seen.events)
      if (kind == TOVREK_EVENT_KIND_INCOMING_CALL) call = named;
    EXPECT_EQ(tovrek_call_answer_media(handle, call, media.data(), media.size(), 0), TOVREK_STATUS_OK)
        << last_error_text();
    // The far end acknowledges the 200 with the To (and tag) it carried.
    std::string to;
    // The tag this end adds to To is known only from its 200, so the line is cut out whole: at + 2
    // steps over the line end before "To: ", and the length stops short of the one after it.
    for (const std::string& sent : drain()) {
      const size_t at = sent.find("\r\nTo: ");
      if (sent.rfind("SIP/2.0 200 ", 0) == 0 && at != std::string::npos)
        to = sent.substr(at + 2, sent.find("\r\n", at + 2) - at - 2);
    }
    EXPECT_FALSE(to.empty());
    // An ACK for a 200 is a transaction of its own, hence a different branch, but it keeps the
    // INVITE's CSeq number of 1.
    receive_and_poll("ACK sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-join-ack-" +
                         std::to_string(n) + "\r\nFrom: <sip:bob@127.0.0.1:5070>;tag=join" + std::to_string(n) +
                         "\r\n" + to + "\r\nCall-ID: join-test-" + std::to_string(n) +
                         "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                     "127.0.0.1:5070");
    // Clears output and events left from setting up, which the tests would otherwise take for
    // their own.
    drain();
    seen.events.clear();
    return call;
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    ::TovrekStatus status = TOVREK_STATUS_OK;
    for (;;) {
      auto taken = testing::hand_out(tovrek_stack_poll_transmit, handle, status);
      // An empty hand-out marks the end of the queue.
      if (taken.bytes.empty()) return out;
      out.push_back(taken.bytes);
    }
  }
  TovrekHandle media_of(TovrekHandle call) {
    TovrekHandle media = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_call_media(handle, call, &media), TOVREK_STATUS_OK) << last_error_text();
    // Noted for TearDown, which releases each handle taken here; a test must not release one
    // itself.
    minted.push_back(media);
    return media;
  }

  JoinSeen seen;
  TovrekHandle pcmu_a = TOVREK_HANDLE_NONE;
  TovrekHandle pcmu_b = TOVREK_HANDLE_NONE;
  TovrekHandle g722 = TOVREK_HANDLE_NONE;
  std::vector<TovrekHandle> minted;
};

TEST_F(CallJoinTest, JoinAndLeaveRefuseWhatCannotBePairedAndLeaveTheTableAsItWas) {
  const uint32_t kMismatch = TOVREK_STATUS_WRONG_STATE;
  const std::string mismatch_text =
      "the two calls decode at different sample rates, or cut audio into frames of different lengths, so they cannot "
      "be mixed without resampling";
  // A live handle from the same stack but of another kind, so the last case below is refused for
  // its kind and not for being stale or unknown.
  TovrekHandle account = TOVREK_HANDLE_NONE;
  {
    TovrekAccountConfig c{};
    c.size = sizeof c;
    testing::AccountTexts texts;
    ACCOUNT_TEXT(texts, c, aor, "sip:carol@127.0.0.1");
    ACCOUNT_TEXT(texts, c, registrar, "sip:127.0.0.1");
    ACCOUNT_TEXT(texts, c, contact, "sip:carol@127.0.0.1:5060");
    ACCOUNT_TEXT(texts, c, registrar_address, "127.0.0.1:9");
    ASSERT_EQ(tovrek_account_add(handle, &c, &account), TOVREK_STATUS_OK) << last_error_text();
  }
  struct Case {
    const char* what;
    TovrekHandle call, other;
    uint32_t status;
    std::string text;
  };
  // The mismatch is tried in both orders. G722 is written with a clock of 8000 in SDP but carries
  // audio sampled at 16000, so comparing the rtpmap lines would wrongly find it equal to PCMU.
  const std::vector<Case> cases{
      {"itself", pcmu_a, pcmu_a, TOVREK_STATUS_INVALID_ARGUMENT, "a call cannot be joined to itself"},
      {"PCMU with G722", pcmu_a, g722, kMismatch, mismatch_text},
      {"G722 with PCMU", g722, pcmu_b, kMismatch, mismatch_text},
      {"an account as other", pcmu_a, account, TOVREK_STATUS_INVALID_HANDLE,
       "this handle names an account, and that is not what was asked for here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tovrek_call_join(handle, c.call, c.other), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // Nothing above paired anything: leave finds no pair.
  for (TovrekHandle call : {pcmu_a, pcmu_b, g722}) {
    // A refused join must not leave half a pair behind, so each of the three calls is asked, not
    // only the first argument.
    EXPECT_EQ(tovrek_call_leave(handle, call), TOVREK_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error_text(), "this call is not currently joined to another");
  }

  ASSERT_EQ(tovrek_call_join(handle, pcmu_a, pcmu_b), TOVREK_STATUS_OK) << last_error_text();
  // A success also clears the text left by the refusals before it.
  EXPECT_EQ(last_error_text(), "");
  // The pair is refused again in either order. G722 with a joined PCMU call reports the pairing
  // and not the sample rates, so that check comes first.
  for (auto [call, other] : {std::pair{pcmu_a, pcmu_b}, std::pair{pcmu_b, pcmu_a}, std::pair{g722, pcmu_b}}) {
    EXPECT_EQ(tovrek_call_join(handle, call, other), TOVREK_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error_text(), "this call is already joined to another");
  }
  // Leave dissolves both directions: the partner's leave finds nothing.
  EXPECT_EQ(tovrek_call_leave(handle, pcmu_b), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(tovrek_call_leave(handle, pcmu_b), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(tovrek_call_leave(handle, pcmu_a), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "this call is not currently joined to another");
  // No event for either call.
  TovrekPollResult result{};
  result.size = sizeof result;
  // Events reach the callback through polling; without this the check below could pass only
  // because nothing had been delivered yet.
  ASSERT_EQ(tovrek_stack_poll(handle, 0, &result), TOVREK_STATUS_OK);
  for (const auto& [kind, call] : seen.events) EXPECT_NE(kind, TOVREK_EVENT_KIND_MEDIA_UNJOINED);
  // Leaving frees both calls, so the same two can be paired again, here with their places swapped.
  EXPECT_EQ(tovrek_call_join(handle, pcmu_b, pcmu_a), TOVREK_STATUS_OK) << last_error_text();
}

TEST_F(CallJoinTest, HangingUpOneCallTellsThePartnerAndFreesIt) {
  ASSERT_EQ(tovrek_call_join(handle, pcmu_a, pcmu_b), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_call_hangup(handle, pcmu_a, 0), TOVREK_STATUS_OK) << last_error_text();
  std::string bye;
  // The output may hold other messages too, so the BYE is picked by its first word.
  for (const std::string& sent : drain())
    if (sent.rfind("BYE ", 0) == 0) bye = sent;
  ASSERT_FALSE(bye.empty());
  // The call ends, and its pair with it, once the far end takes the BYE.
  std::string ok = "SIP/2.0 200 OK\r\n";
  // A response must repeat these five fields for the stack to match it to its BYE. The first + 2
  // skips the line end before the name, and the last one keeps the line end after the value.
  for (std::string_view name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
    const size_t at = bye.find("\r\n" + std::string(name) + ": ") + 2;
    ok += bye.substr(at, bye.find("\r\n", at) - at + 2);
  }
  receive_and_poll(ok + "Content-Length: 0\r\n\r\n", "127.0.0.1:5070");
  TovrekPollResult result{};
  result.size = sizeof result;
  // Lets any event still waiting reach the recorder before the list is read.
  ASSERT_EQ(tovrek_stack_poll(handle, 0, &result), TOVREK_STATUS_OK);
  std::vector<TovrekHandle> unjoined;
  for (const auto& [kind, call] : seen.events)
    if (kind == TOVREK_EVENT_KIND_MEDIA_UNJOINED) unjoined.push_back(call);
  // Exactly one event, and it names the partner; the call that was hung up gets none of this kind.
  EXPECT_EQ(unjoined, std::vector<TovrekHandle>{pcmu_b});
  // The partner is free again; the ended call has nothing to leave.
  EXPECT_EQ(tovrek_call_leave(handle, pcmu_b), TOVREK_STATUS_WRONG_STATE);
  // Joining a fresh call is the stronger proof that the partner is free, since a stale pairing
  // would refuse it as already joined.
  TovrekHandle pcmu_c = answered(4, 42006, "0\r\na=rtpmap:0 PCMU/8000\r\n", "127.0.0.1:41006");
  EXPECT_EQ(tovrek_call_join(handle, pcmu_b, pcmu_c), TOVREK_STATUS_OK) << last_error_text();
}

// join(a, b) against mix(b, a): if join took its two sessions in argument
// order, each thread could hold one session and wait for the other.
TEST_F(CallJoinTest, AJoinBesideAMixOfThePairInTheOtherOrderFinishes) {
  // Both handles are taken before the threads start, as media_of appends to a list that has no
  // lock.
  const TovrekHandle media_a = media_of(pcmu_a);
  const TovrekHandle media_b = media_of(pcmu_b);
  std::atomic<bool> stop{false};
  std::atomic<size_t> mixed{0};
  auto mixer = std::async(std::launch::async, [&] {
    // 160 samples are 20 ms at PCMU's 8000 a second.
    std::vector<int16_t> mic(160, 1000), local(160, 0);
    testing::MediaPacketBuffers to_b, to_a;
    while (!stop.load()) {
      // The sessions are named b then a, against a then b in the join. A mix that doesn't succeed
      // is simply not counted, and the loop goes on.
      if (tovrek_media_mix(media_b, media_a, 0, mic.data(), mic.size(), local.data(), local.size(), &to_b.packet,
                           &to_a.packet) == TOVREK_STATUS_OK)
        ++mixed;
    }
  });
  auto joiner = std::async(std::launch::async, [&] {
    // The mix runs before the first join.
    const auto started = tovrek::testing::Deadline::in(std::chrono::seconds(60));
    while (mixed.load() == 0 && !started.passed()) std::this_thread::yield();
    size_t pairs = 0;
    // Each turn leaves again so that the next join finds both calls free; many turns give the two
    // threads many chances to meet inside their locks.
    for (int i = 0; i < 500; ++i) {
      if (tovrek_call_join(handle, pcmu_a, pcmu_b) == TOVREK_STATUS_OK) ++pairs;
      (void)tovrek_call_leave(handle, pcmu_a);
    }
    return pairs;
  });
  // The limit turns a deadlock into a result the test can report. It is longer than the 60 seconds
  // the joiner may spend waiting for the first mix.
  const bool finished = joiner.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  // Set whatever the outcome, since the mixer loops until it sees this and get() would otherwise
  // never return.
  stop = true;
  if (!finished) {
    ADD_FAILURE() << "the join and the mix wait on each other";
    // The process has to end here: a future from std::async waits for its thread when destroyed,
    // so returning with both threads stuck would hang the test run.
    std::abort();
  }
  mixer.get();
  // 500 means that no join was refused, and so that each leave before the next join had dissolved
  // the pair.
  EXPECT_EQ(joiner.get(), 500u);
  // Without at least one successful mix, the joins would have run against nothing and proved
  // nothing about the lock order.
  EXPECT_GT(mixed.load(), 0u);
}

}  // namespace
}  // namespace tovrek::ffi
