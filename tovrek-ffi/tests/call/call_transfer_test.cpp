// Transfers through the C ABI against a scripted far end: what is refused and
// in which order, the REFER of a blind and of an attended transfer (its
// Refer-To read back by tshark), a transfer request taken by
// tovrek_call_accept_transfer with its progress reported in NOTIFYs, and
// referrals taken or refused, whose handles go stale once consumed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/pcap.hpp"
#include "testing/peers/tshark.hpp"
#include "tovrek-ffi/tests/support/call_dialog_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::far_request;
using testing::far_response;
using testing::field_of;
using testing::last_error_text;

// Nothing here touches a socket: `feed` hands the stack a message from the far end, `sent` takes
// what the stack has written since the last look, and `dialog` collects its events. A bare
// `sent();` throws away earlier output so that the next check sees just what the following step
// produced.
class CallTransferTest : public testing::CallDialogFixture {
 protected:
  ::TovrekStatus transfer(TovrekHandle call, const std::string& target) {
    // The last argument is the time, where the SIPp tests pass `host.now()`. It stays 0 because
    // the far end's answers are fed by hand.
    return tovrek_call_transfer(handle, call, target.data(), target.size(), 0);
  }
  // An out-of-dialog REFER from carol asking for a call to dave; its handle.
  TovrekHandle referral(const std::string& call_id) {
    // Counting first lets a test ask for more than one referral. For the second one `before` is 1
    // and two events are expected; if none was added, the result is no handle rather than that of
    // the older referral.
    const size_t before = dialog.of(TOVREK_EVENT_KIND_REFERRAL).size();
    feed(far_request("REFER", call_id, 1, "", "Refer-To: <sip:dave@127.0.0.1:5099>\r\n"));
    auto asked = dialog.of(TOVREK_EVENT_KIND_REFERRAL);
    EXPECT_EQ(asked.size(), before + 1);
    return asked.size() == before + 1 ? asked.back().call : TOVREK_HANDLE_NONE;
  }
  TovrekCallConfig sdp_config() {
    TovrekCallConfig c{};
    c.size = sizeof c;
    // The config points into `offer_`, so it is good only while the fixture lives and the string
    // is left unchanged.
    c.sdp = reinterpret_cast<const uint8_t*>(offer_.data());
    c.sdp_len = offer_.size();
    return c;
  }

  std::string offer_ = testing::own_sdp();
};

TEST_F(CallTransferTest, ArgumentsAreRefusedInTheirOrder) {
  std::string tag;
  TovrekHandle call = answered_with_sdp("transfer-args", tag);
  // The call handle is looked at before the target.
  EXPECT_EQ(tovrek_call_transfer(handle, TOVREK_HANDLE_NONE, nullptr, 0, 0), TOVREK_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error_text(), "not a handle from this library");
  struct Case {
    std::string target;
    std::string text;
  };
  // The messages are compared by their beginning, since the one for a malformed URI goes on after
  // the colon with a reason that is not pinned down here.
  for (const Case& c : std::vector<Case>{
           {"", "target is required and was not given"},
           {"not a uri", "target is not a uri, which is not a URI: "},
       }) {
    EXPECT_EQ(transfer(call, c.target), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text().rfind(c.text, 0), 0u) << last_error_text();
  }
  struct Code {
    uint32_t code;
    std::string text;
  };
  // 99 and 700 lie just outside the range of status codes. 70000 does not fit in 16 bits: cut down
  // it would be 4464, and the message would name that number instead. 202 is a proper status but
  // no refusal. No transfer has been asked for on this call, so these results also show that the
  // code is checked before the state.
  for (const Code& c : std::vector<Code>{{99, "99 is not a SIP status code"},
                                         {700, "700 is not a SIP status code"},
                                         {70000, "70000 is not a SIP status code"},
                                         {202, "202 does not refuse anything: a refusal is 300 to 699"}}) {
    EXPECT_EQ(tovrek_call_reject_transfer(handle, call, c.code, 0), TOVREK_STATUS_INVALID_ARGUMENT) << c.code;
    EXPECT_EQ(last_error_text(), c.text);
  }
  // A 603 reaches the agent, which has no request on this call to refuse.
  EXPECT_EQ(tovrek_call_reject_transfer(handle, call, 603, 0), TOVREK_STATUS_WRONG_STATE);
  // None of the refused calls above may put anything on the wire.
  EXPECT_TRUE(sent().empty());

  // The other call of an attended transfer must be this stack's.
  TovrekStackConfig config = testing::stack_test_config(testing::record_stack_event, &events);
  TovrekHandle second_stack = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_stack_create(&config, &second_stack), TOVREK_STATUS_OK) << last_error_text();
  // This has to be a live call on the second stack, which takes an account and a placed call. With
  // a made-up handle the refusal would say nothing about which stack minted it.
  TovrekHandle foreign = TOVREK_HANDLE_NONE;
  {
    TovrekAccountConfig a{};
    a.size = sizeof a;
    a.aor = "sip:x@127.0.0.1";
    a.aor_len = std::strlen(a.aor);
    a.contact = "sip:x@127.0.0.1:5060";
    a.contact_len = std::strlen(a.contact);
    a.registrar_address = "127.0.0.1:5099";
    a.registrar_address_len = std::strlen(a.registrar_address);
    TovrekHandle account = TOVREK_HANDLE_NONE;
    ASSERT_EQ(tovrek_account_add(second_stack, &a, &account), TOVREK_STATUS_OK) << last_error_text();
    TovrekCallConfig c = sdp_config();
    c.target = "sip:y@127.0.0.1:5099";
    c.target_len = std::strlen(c.target);
    ASSERT_EQ(tovrek_call_place(second_stack, account, &c, &foreign, 0), TOVREK_STATUS_OK) << last_error_text();
  }
  EXPECT_EQ(tovrek_call_transfer_to(handle, call, foreign, 0), TOVREK_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error_text(),
            "the handle was minted by another stack, and a handle names something only on the stack that minted it");
  tovrek_stack_destroy(second_stack);
}

TEST_F(CallTransferTest, BlindAndAttendedTransfersReferTheFarEnd) {
  std::string blind_tag, kept_tag, other_tag;
  TovrekHandle blind = answered_with_sdp("transfer-blind", blind_tag);
  ASSERT_EQ(transfer(blind, "sip:carol@127.0.0.1:5080"), TOVREK_STATUS_OK) << last_error_text();
  const std::string refer = sent_one("REFER ");
  EXPECT_EQ(field_of(refer, "Refer-To"), "<sip:carol@127.0.0.1:5080>") << refer;
  EXPECT_EQ(field_of(refer, "Call-ID"), "transfer-blind");

  // The far end takes it and reports its new call's progress.
  feed(far_response(refer, 202, "Accepted"));
  // The progress of a transfer arrives in the sipfrag body, not in the 202. An active subscription
  // with a 180 gives a progress event, and the terminated one with a 200 gives the final event.
  // The far end's CSeq rises from 2 to 3, as both requests belong to one dialog.
  feed(far_request("NOTIFY", "transfer-blind", 2, blind_tag,
                   "Event: refer\r\nSubscription-State: active;expires=60\r\n", "SIP/2.0 180 Ringing\r\n",
                   "message/sipfrag;version=2.0"));
  EXPECT_EQ(field_of(sent_one("SIP/2.0 200 "), "CSeq"), "2 NOTIFY");
  auto progress = dialog.of(TOVREK_EVENT_KIND_TRANSFER_PROGRESS);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].status_code, 180u);
  feed(far_request("NOTIFY", "transfer-blind", 3, blind_tag,
                   "Event: refer\r\nSubscription-State: terminated;reason=noresource\r\n", "SIP/2.0 200 OK\r\n",
                   "message/sipfrag;version=2.0"));
  auto done = dialog.of(TOVREK_EVENT_KIND_TRANSFER_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status_code, 200u);

  // Attended: the far end of `kept` is asked to replace `other`'s dialog.
  TovrekHandle kept = answered_with_sdp("transfer-kept", kept_tag);
  TovrekHandle other = answered_with_sdp("transfer-other", other_tag);
  ASSERT_EQ(tovrek_call_transfer_to(handle, kept, other, 0), TOVREK_STATUS_OK) << last_error_text();
  const std::string attended = sent_one("REFER ");
  EXPECT_EQ(field_of(attended, "Call-ID"), "transfer-kept");
  const std::string refer_to = field_of(attended, "Refer-To");
  // Replaces is a header carried inside a URI, so its own equals signs are escaped as `%3D`. The
  // tags are seen from the far end that will receive the new INVITE: `to-tag` is that far end's
  // own tag and `from-tag` is the one this stack gave. Swapped, they would match no dialog there.
  EXPECT_NE(refer_to.find("Replaces=transfer-other"), std::string::npos) << refer_to;
  EXPECT_NE(refer_to.find("to-tag%3Dfar-transfer-other"), std::string::npos) << refer_to;
  EXPECT_NE(refer_to.find("from-tag%3D" + other_tag), std::string::npos) << refer_to;

  // The string checks above have already run, so a machine without tshark loses just the second
  // reading of the two messages.
  if (!tovrek::testing::Tshark::available()) GTEST_SKIP() << "tshark is not installed";
  tovrek::testing::PcapWriter capture;
  for (const std::string* m : {&refer, &attended}) {
    capture.udp(*SocketAddress::parse("127.0.0.1:5060"), *SocketAddress::parse("127.0.0.1:5070"),
                ByteSpan(reinterpret_cast<const uint8_t*>(m->data()), m->size()), 1);
  }
  tovrek::testing::Tshark tshark;
  // tshark prints one line per packet with the fields parted by tabs, which is why the expected
  // texts have a tab after the method and a newline at the end. The newline also rules out
  // anything trailing the URI.
  auto read = tshark.read(capture, {"-T", "fields", "-e", "sip.Method", "-e", "sip.Refer-To"});
  ASSERT_TRUE(read.ok()) << read.err;
  EXPECT_NE(read.out.find("REFER\t<sip:carol@127.0.0.1:5080>\n"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("REFER\t" + refer_to + "\n"), std::string::npos) << read.out;
}

TEST_F(CallTransferTest, ARequestTakenPlacesTheCallAndReportsItsProgressInNotifys) {
  std::string tag;
  TovrekHandle call = answered_with_sdp("transfer-asked", tag);
  feed(far_request("REFER", "transfer-asked", 2, tag, "Refer-To: <sip:dave@127.0.0.1:5099>\r\n"));
  auto asked = dialog.of(TOVREK_EVENT_KIND_TRANSFER_REQUESTED);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "sip:dave@127.0.0.1:5099");
  EXPECT_EQ(asked[0].call, call);
  // Drops what the stack wrote on receiving the REFER, so the loop below sees what accepting it
  // produced.
  sent();

  TovrekCallConfig config = sdp_config();
  TovrekHandle placed = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_call_accept_transfer(handle, call, &config, &placed, 0), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_NE(placed, TOVREK_HANDLE_NONE);
  std::string invite;
  std::vector<std::string> notifies;
  // The INVITE and any NOTIFY are sorted by their first line, so the test does not depend on which
  // is written first. The INVITE is kept because the far end's responses are built from it.
  for (const std::string& m : sent()) {
    if (m.rfind("INVITE sip:dave@127.0.0.1:5099 ", 0) == 0) invite = m;
    if (m.rfind("NOTIFY ", 0) == 0) notifies.push_back(m);
  }
  ASSERT_FALSE(invite.empty());
  // The new call is a call: its state reads, unlike a referral's.
  uint32_t state = 0;
  EXPECT_EQ(tovrek_call_state(handle, placed, &state), TOVREK_STATUS_OK) << last_error_text();

  feed(far_response(invite, 180, "Ringing"));
  feed(far_response(invite, 200, "OK", testing::far_offer()));
  for (const std::string& m : sent()) {
    if (m.rfind("NOTIFY ", 0) == 0) notifies.push_back(m);
  }
  // The number of NOTIFYs is left open, but the last one must carry the 200 and end the
  // subscription. The 180 may be in any of them, so the loop below searches them all.
  ASSERT_GE(notifies.size(), 2u);
  EXPECT_EQ(testing::body_of(notifies.back()).rfind("SIP/2.0 200", 0), 0u) << notifies.back();
  EXPECT_NE(field_of(notifies.back(), "Subscription-State").find("terminated"), std::string::npos);
  bool ringing = false;
  for (const std::string& n : notifies) {
    EXPECT_EQ(field_of(n, "Event").rfind("refer", 0), 0u) << n;
    EXPECT_EQ(field_of(n, "Content-Type").rfind("message/sipfrag", 0), 0u);
    ringing = ringing || testing::body_of(n).rfind("SIP/2.0 180", 0) == 0;
  }
  EXPECT_TRUE(ringing);
}

TEST_F(CallTransferTest, AReferralIsTakenOrRefusedOnceAndItsHandleRetires) {
  const TovrekHandle refused = referral("referral-refused");
  ASSERT_NE(refused, TOVREK_HANDLE_NONE);
  // The 77 is a marker: it must still be there after the refusal, which shows that a failed state
  // query leaves the output alone.
  uint32_t state = 77;
  EXPECT_EQ(tovrek_call_state(handle, refused, &state), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(),
            "the handle names a referral, which is a request to place a call rather than a call: take it with "
            "tovrek_call_accept_transfer or refuse it with tovrek_call_reject_transfer");
  EXPECT_EQ(state, 77u);
  // The referral's handle fills both places, the request and the call said to be placed. The
  // answer concerns the first: a referral cannot be settled with a call that already exists.
  EXPECT_EQ(tovrek_call_accept_transfer_placed(handle, refused, refused, 0), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(),
            "a referral asks this end to place the call it names: take it with tovrek_call_accept_transfer");
  sent();
  ASSERT_EQ(tovrek_call_reject_transfer(handle, refused, 603, 0), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(field_of(sent_one("SIP/2.0 603 "), "Call-ID"), "referral-refused");
  // The first refusal used the referral up, so repeating it finds a stale handle and not merely a
  // wrong state.
  EXPECT_EQ(tovrek_call_reject_transfer(handle, refused, 603, 0), TOVREK_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error_text(), "what the handle named is gone");

  const TovrekHandle taken = referral("referral-taken");
  sent();
  TovrekCallConfig config = sdp_config();
  TovrekHandle placed = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_call_accept_transfer(handle, taken, &config, &placed, 0), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_NE(placed, TOVREK_HANDLE_NONE);
  // The new call must not reuse the referral's handle, because the checks below expect the old one
  // to be stale for reading the state as well as for refusing.
  EXPECT_NE(placed, taken);
  bool invited = false;
  for (const std::string& m : sent()) invited = invited || m.rfind("INVITE sip:dave@127.0.0.1:5099 ", 0) == 0;
  EXPECT_TRUE(invited);
  EXPECT_EQ(tovrek_call_state(handle, taken, &state), TOVREK_STATUS_STALE_HANDLE);
  EXPECT_EQ(tovrek_call_reject_transfer(handle, taken, 603, 0), TOVREK_STATUS_STALE_HANDLE);
}

}  // namespace
}  // namespace tovrek::ffi
