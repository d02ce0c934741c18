// Session changes through the C ABI against a scripted far end: the far end's
// re-offer on a call the application describes, answered or refused by the
// host (the hold surviving the answer, the 488's Warning read back by
// tshark), and the host's own re-offers on calls the stack describes: a new
// codec order, a new media address inside the RTP range, an ICE restart, and
// one change at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/pcap.hpp"
#include "testing/peers/tshark.hpp"
#include "tovrek-ffi/tests/support/call_dialog_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::body_of;
using testing::far_offer;
using testing::far_request;
using testing::far_response;
using testing::field_of;
using testing::last_error_text;

// Expected from both accepting and rejecting on a call whose descriptions the stack writes.
// Compared in full, so a change of wording in the library has to be made here too.
constexpr char kSessionNotYours[] =
    "this stack writes the descriptions for this call and has already answered the change the far end offered";
// Expected from the three exports that start a re-offer, when the call's descriptions come from
// the application.
constexpr char kNoStackDescription[] =
    "the stack writes no description for this call: it was placed or answered without media_address, so its offers "
    "are the application's";

// The helpers wrap the exports and pass 0 as the time. Messages the stack sends collect until
// sent() takes them, so a test clears out those it does not care about before it checks the next
// one.
class CallSessionTest : public testing::CallDialogFixture {
 protected:
  ::TovrekStatus accept(TovrekHandle call, const std::string& sdp) {
    return tovrek_call_accept_session(handle, call, reinterpret_cast<const uint8_t*>(sdp.data()), sdp.size(), 0);
  }
  // The far end offers again inside the dialog; the host hears kind 8.
  void reoffer(const std::string& call_id, uint32_t cseq, const std::string& tag, const std::string& offer) {
    // Compares with the count from before, so one test can offer several times. Each later offer
    // in the same dialog needs a higher `cseq`, as the tests do with 2 and then 3.
    const size_t before = dialog.of(TOVREK_EVENT_KIND_SESSION_OFFERED).size();
    feed(far_request("INVITE", call_id, cseq, tag, "", offer));
    EXPECT_EQ(dialog.of(TOVREK_EVENT_KIND_SESSION_OFFERED).size(), before + 1);
    // Drops whatever the stack sent on receiving the offer, so that the next message a test reads
    // is the host's answer.
    sent();
  }
  ::TovrekStatus change_codecs(TovrekHandle stack_handle, TovrekHandle call, const std::string& codecs) {
    // Takes the stack handle as a parameter, unlike its neighbours, so that a test can pass
    // TOVREK_HANDLE_NONE.
    return tovrek_call_change_codecs(stack_handle, call, codecs.data(), codecs.size(), 0);
  }
  ::TovrekStatus readdress(TovrekHandle call, const std::string& media, const std::string& mapped = "") {
    // An empty `mapped` is passed as a null pointer with length 0, meaning that no public address
    // is given.
    return tovrek_call_media_readdress(handle, call, media.data(), media.size(), mapped.empty() ? nullptr : mapped.data(),
                                       mapped.size(), 0);
  }
};

// Bad answers come first, then a good one to the same offer. This shows that a refused argument
// leaves the offer waiting and sends nothing to the far end.
TEST_F(CallSessionTest, TheFarEndsReofferIsAnsweredByTheHost) {
  std::string tag;
  TovrekHandle call = answered_with_sdp("session-answer", tag);
  // Nothing waits yet: the phase is named.
  EXPECT_EQ(accept(call, testing::own_sdp()), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "the call is confirmed");

  reoffer("session-answer", 2, tag, testing::far_changed_offer(2));
  struct Case {
    const uint8_t* sdp;
    size_t len;
    std::string text;
  };
  // One byte more than 64 KiB. The length alone is refused, with a message of its own and not one
  // from the parser.
  const std::string too_long(65537, 'v');
  // Length 0 counts as no description whether or not the pointer is null, while a null pointer
  // with a length of 4 is reported as a contradiction.
  for (const Case& c : std::vector<Case>{
           {nullptr, 0,
            "sdp is required: the far end's change carried an offer, and an offer is answered with a session "
            "description (RFC 3264 §5)"},
           {reinterpret_cast<const uint8_t*>("v=0\r\n"), 0,
            "sdp is required: the far end's change carried an offer, and an offer is answered with a session "
            "description (RFC 3264 §5)"},
           {nullptr, 4, "sdp is null and says it is 4 bytes long"},
           {reinterpret_cast<const uint8_t*>(too_long.data()), too_long.size(),
            "sdp says it is 65537 bytes, which is longer than this ABI accepts"},
       }) {
    EXPECT_EQ(tovrek_call_accept_session(handle, call, c.sdp, c.len, 0), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // Only the beginning is compared, because the rest is the parser's own detail.
  EXPECT_EQ(accept(call, "no description"), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text().rfind("cannot read the description: ", 0), 0u) << last_error_text();
  EXPECT_TRUE(sent().empty());

  const size_t changed = dialog.of(TOVREK_EVENT_KIND_SESSION_CHANGED).size();
  ASSERT_EQ(accept(call, testing::own_sdp()), TOVREK_STATUS_OK) << last_error_text();
  // CSeq 2 ties this 200 to the re-INVITE and not to the INVITE that set up the call.
  const std::string ok = sent_one("SIP/2.0 200 ");
  EXPECT_EQ(field_of(ok, "CSeq"), "2 INVITE");
  EXPECT_EQ(field_of(ok, "Content-Type"), "application/sdp");
  EXPECT_NE(body_of(ok).find("a=sendrecv"), std::string::npos) << ok;
  // The change is counted after a poll, against the number taken just before the answer: one
  // accepted offer gives one event.
  poll();
  EXPECT_EQ(dialog.of(TOVREK_EVENT_KIND_SESSION_CHANGED).size(), changed + 1);
}

// The host answers with a=sendrecv, but the call is on hold at this end, so the stack has to
// rewrite the direction before sending.
TEST_F(CallSessionTest, WhileThisEndHoldsASendrecvAnswerLeavesSendonly) {
  std::string tag;
  TovrekHandle call = answered_with_sdp("session-held", tag);
  ASSERT_EQ(tovrek_call_hold(handle, call, 0), TOVREK_STATUS_OK) << last_error_text();
  const std::string hold = sent_one("INVITE ");
  EXPECT_NE(body_of(hold).find("a=sendonly"), std::string::npos) << hold;
  // The hold is itself a re-INVITE and must be answered before the far end offers, because SIP
  // allows only one offer at a time in a dialog.
  feed(far_response(hold, 200, "OK", far_offer(2, "recvonly")));
  sent();

  // CSeq 2 is right although the stack has sent its own re-INVITE: each side numbers its requests
  // separately.
  reoffer("session-held", 2, tag, testing::far_changed_offer(3));
  ASSERT_EQ(accept(call, testing::own_sdp("sendrecv")), TOVREK_STATUS_OK) << last_error_text();
  const std::string ok = sent_one("SIP/2.0 200 ");
  EXPECT_NE(body_of(ok).find("a=sendonly"), std::string::npos) << ok;
  // Both checks are needed: sendonly has to replace sendrecv, not stand beside it.
  EXPECT_EQ(body_of(ok).find("a=sendrecv"), std::string::npos) << ok;
}

// The same call goes through two refused offers, which shows that a refusal leaves the call up and
// ready for the next offer.
TEST_F(CallSessionTest, ARefusalCarriesItsStatusAndOnlyA488ItsWarning) {
  std::string tag;
  TovrekHandle call = answered_with_sdp("session-refused", tag);
  reoffer("session-refused", 2, tag, testing::far_changed_offer(2));
  struct Code {
    uint32_t code;
    std::string text;
  };
  // Two kinds of bad code with different messages: 99 and 700 fall outside the SIP range, while
  // 180 and 200 are real status codes that do not refuse.
  for (const Code& c : std::vector<Code>{{99, "99 is not a SIP status code"},
                                         {700, "700 is not a SIP status code"},
                                         {200, "200 does not refuse anything: a refusal is 300 to 699"},
                                         {180, "180 does not refuse anything: a refusal is 300 to 699"}}) {
    EXPECT_EQ(tovrek_call_reject_session(handle, call, c.code, 0), TOVREK_STATUS_INVALID_ARGUMENT) << c.code;
    EXPECT_EQ(last_error_text(), c.text);
  }
  EXPECT_TRUE(sent().empty());

  ASSERT_EQ(tovrek_call_reject_session(handle, call, 488, 0), TOVREK_STATUS_OK) << last_error_text();
  const std::string not_acceptable = sent_one("SIP/2.0 488 ");
  // 399 is SIP's code for a miscellaneous warning, followed by the agent's name and a quoted text.
  EXPECT_EQ(field_of(not_acceptable, "Warning"), "399 tovrek \"the session description could not be read\"");
  reoffer("session-refused", 3, tag, testing::far_changed_offer(3));
  ASSERT_EQ(tovrek_call_reject_session(handle, call, 603, 0), TOVREK_STATUS_OK) << last_error_text();
  const std::string declined = sent_one("SIP/2.0 603 ");
  EXPECT_EQ(declined.find("Warning:"), std::string::npos) << declined;
  // The 603 has settled the offer, so there is nothing left to refuse.
  EXPECT_EQ(tovrek_call_reject_session(handle, call, 603, 0), TOVREK_STATUS_WRONG_STATE);

  // The skip stands after the other checks, so they run even without tshark; only the reading by
  // an independent parser is left out.
  if (!tovrek::testing::Tshark::available()) GTEST_SKIP() << "tshark is not installed";
  tovrek::testing::PcapWriter capture;
  // Wraps the 488 as a datagram from the stack's address to the far end's. Port 5060 is the one on
  // which tshark expects SIP.
  capture.udp(*SocketAddress::parse("127.0.0.1:5060"), *SocketAddress::parse("127.0.0.1:5070"),
              ByteSpan(reinterpret_cast<const uint8_t*>(not_acceptable.data()), not_acceptable.size()), 1);
  tovrek::testing::Tshark tshark;
  auto read = tshark.read(capture, {"-T", "fields", "-e", "sip.Status-Code", "-e", "sip.Warning"});
  ASSERT_TRUE(read.ok()) << read.err;
  // With -T fields tshark prints the values in the order asked for, separated by a tab, one line
  // per packet.
  EXPECT_EQ(read.out, "488\t399 tovrek \"the session description could not be read\"\n");
}

// Puts one call of each kind on the same stack, so the refusals depend on the call and not on how
// the stack was configured.
TEST_F(CallSessionTest, EachExportKeepsToTheCallsItsWriterAllows) {
  std::string app_tag, media_tag;
  TovrekHandle application = answered_with_sdp("session-app", app_tag);
  TovrekHandle media = answered_with_media("session-media", media_tag);
  // The stack answers the far end's changes on its own calls.
  EXPECT_EQ(accept(media, "whatever is here"), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), kSessionNotYours);
  EXPECT_EQ(tovrek_call_accept_session(handle, media, nullptr, 0, 0), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(tovrek_call_reject_session(handle, media, 488, 0), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), kSessionNotYours);
  // The host's own re-offers need a description the stack writes.
  EXPECT_EQ(change_codecs(handle, application, "PCMA"), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), kNoStackDescription);
  EXPECT_EQ(readdress(application, "127.0.0.1:20002"), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), kNoStackDescription);
  EXPECT_EQ(tovrek_call_restart_ice(handle, application, 0), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), kNoStackDescription);
  // The stack does write this call's descriptions, but the call was set up without ICE, so the
  // refusal has a different text.
  EXPECT_EQ(tovrek_call_restart_ice(handle, media, 0), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(),
            "this call runs no ICE agent to restart: its policy offered none, or the far end answered without it");
  EXPECT_TRUE(sent().empty());
}

// With no stack and no call, INVALID_ARGUMENT can only come from reading the text first. Positions
// count from 0: in "PCMU,,G722" the empty entry is at 1. The repeated "pcmu" shows that names are
// compared without regard to case.
TEST_F(CallSessionTest, CodecListsAndAddressesAreReadBeforeTheStack) {
  struct Case {
    std::string codecs;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"PCMU,,G722", "codecs names nothing at position 1, so the list has a stray comma"},
           {"PCMU,G722,pcmu", "codecs names pcmu twice, and an offer lists each format once"},
           {"", "codecs is required and was not given"},
       }) {
    EXPECT_EQ(change_codecs(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, c.codecs), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.text);
  }
  struct Address {
    std::string media, mapped, text;
  };
  for (const Address& a : std::vector<Address>{
           {"", "", "media_address is required and was not given"},
           {"127.0.0.1", "", "media_address is \"127.0.0.1\", which is not an address and a port"},
           {"127.0.0.1:20002", "example.com:9", "public_address is \"example.com:9\", which is not an address and a port"},
       }) {
    // Calls the export directly, because readdress() would use the fixture's stack and turn an
    // empty public address into null. A host name such as example.com:9 is refused, as an address
    // is expected.
    EXPECT_EQ(tovrek_call_media_readdress(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, a.media.data(), a.media.size(),
                                          a.mapped.data(), a.mapped.size(), 0),
              TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), a.text);
  }
  // None of these reached a stack, so none is in its ring.
  EXPECT_EQ(state_text().find("codecs names"), std::string::npos);
}

// A change lasts from the re-INVITE to the far end's final answer, and codec changes and address
// changes share that one place.
TEST_F(CallSessionTest, ReoffersOfTheStackGoOutOneAtATime) {
  std::string tag;
  TovrekHandle call = answered_with_media("session-reoffers", tag);
  ASSERT_EQ(change_codecs(handle, call, "PCMA,PCMU"), TOVREK_STATUS_OK) << last_error_text();
  const std::string reinvite = sent_one("INVITE ");
  // PCMA is payload type 8 and PCMU is 0, so the new order reads "8 0"; the port stays at 20000
  // because only the codecs changed.
  EXPECT_NE(body_of(reinvite).find("m=audio 20000 RTP/AVP 8 0"), std::string::npos) << reinvite;
  // While it runs, every other re-offer waits its turn.
  EXPECT_EQ(change_codecs(handle, call, "PCMU"), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "a session change is already running");
  EXPECT_EQ(readdress(call, "127.0.0.1:20098"), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "a session change is already running");
  EXPECT_TRUE(sent().empty());
  // The far end's 200 completes the change and frees the call for the next one; without it
  // readdress() would still be told to wait.
  feed(far_response(reinvite, 200, "OK", far_offer(2)));
  sent();

  // The RTP range 20000..20100 hands out even ports with the odd one inside.
  for (const char* refused : {"127.0.0.1:20001", "127.0.0.1:20100"}) {
    // 20001 is odd. 20100 is even, but the odd port that goes with it, 20101, lies outside the
    // range. 20098, used next, is the last one that fits, paired with 20099.
    EXPECT_EQ(readdress(call, refused), TOVREK_STATUS_INVALID_ARGUMENT) << refused;
    EXPECT_NE(last_error_text().find("and this stack's RTP range 20000..20100 hands out only even ports"),
              std::string::npos)
        << last_error_text();
  }
  ASSERT_EQ(readdress(call, "127.0.0.1:20098", "192.0.2.9:30098"), TOVREK_STATUS_OK) << last_error_text();
  const std::string moved = sent_one("INVITE ");
  EXPECT_NE(body_of(moved).find("c=IN IP4 192.0.2.9\r\n"), std::string::npos) << moved;
  EXPECT_NE(body_of(moved).find("m=audio 30098 "), std::string::npos) << moved;
}

// The same odd port, 20001, that is refused under a range is accepted here, so the even-port rule
// comes from the range and not from the address check.
TEST_F(CallSessionTest, AnyPortMovesAStackWithoutARange) {
  // Starts the fixture's stack with both limits at 0, which means no range, before any call is
  // made on it.
  start([](TovrekStackConfig& c) { c.rtp_port_min = c.rtp_port_max = 0; });
  std::string tag;
  TovrekHandle call = answered_with_media("session-no-range", tag, "127.0.0.1:20000");
  ASSERT_EQ(readdress(call, "127.0.0.1:20001"), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_NE(body_of(sent_one("INVITE ")).find("m=audio 20001 "), std::string::npos);
}

// Moving an ICE call needs new candidates and credentials, so the plain address change is refused
// and the restart is the way to do it.
TEST_F(CallSessionTest, AnIceCallMovesByARestart) {
  // The far end's offer has to carry ICE credentials and a candidate; otherwise the answer would
  // go without ICE and there would be no agent to restart.
  const std::string offer = far_offer() +
                            "a=rtcp-mux\r\na=ice-ufrag:farU\r\na=ice-pwd:farpasswordfarpassword12\r\n"
                            "a=candidate:1 1 UDP 2130706431 127.0.0.1 42002 typ host\r\n";
  TovrekHandle call = incoming("session-ice", offer);
  TovrekCallConfig config{};
  config.size = sizeof config;
  const std::string media = "10.0.0.5:20010";  // ICE gathers no loopback host
  config.media_address = media.data();
  config.media_address_len = media.size();
  // ICE is asked for on the answering side as well: both ends must take part for the call to run
  // it.
  config.ice = TOVREK_ICE_OFFERED;
  ASSERT_EQ(tovrek_call_answer_with(handle, call, &config, 0), TOVREK_STATUS_OK) << last_error_text();
  const std::string ok = sent_one("SIP/2.0 200 ");
  acknowledge("session-ice", ok);
  // The refusal leaves no change running, so the restart right after it can start.
  EXPECT_EQ(readdress(call, "10.0.0.5:20012"), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(),
            "this call runs ICE, whose candidates name the old socket: tovrek_call_restart_ice moves it, not a new "
            "address");
  ASSERT_EQ(tovrek_call_restart_ice(handle, call, 0), TOVREK_STATUS_OK) << last_error_text();
  // Returns the whole a=ice-ufrag line up to its line end, or an empty string when the message has
  // none.
  auto ufrag = [](const std::string& message) {
    const std::string body = body_of(message);
    const size_t at = body.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : body.substr(at, body.find("\r\n", at) - at);
  };
  const std::string restart = sent_one("INVITE ");
  // Both must be present before they are compared, as a missing line would also count as
  // different.
  ASSERT_FALSE(ufrag(ok).empty()) << ok;
  ASSERT_FALSE(ufrag(restart).empty()) << restart;
  EXPECT_NE(ufrag(restart), ufrag(ok)) << "a restart draws new credentials";
}

}  // namespace
}  // namespace tovrek::ffi
