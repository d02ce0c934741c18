// A call placed to a recording server: its INVITE, and the re-offers the
// media side asks for when the recorded call or the recording streams change.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "placed_call_fixture.hpp"
#include "recording_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/recording/body.hpp"

namespace tovrek::ua::testing {
namespace {

// The origin version is 1, and exactly two streams are sendrecv. The tests below search for "o=- 1
// 2" after a re-offer and replace the two sendrecv lines by position, so both facts must hold.
const std::string kRecordingSdp =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0\r\na=label:1\r\na=sendonly\r\n"
    "m=audio 4002 RTP/AVP 0\r\na=label:2\r\na=sendrecv\r\n"
    "m=audio 4004 RTP/AVP 0\r\na=label:3\r\na=sendrecv\r\n";
// An answer needs one m= line for each offered stream, in the same order, hence three here. The
// server only receives.
const std::string kServerSdp =
    "v=0\r\no=- 7 7 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
    "m=audio 5000 RTP/AVP 0\r\na=recvonly\r\nm=audio 5002 RTP/AVP 0\r\na=recvonly\r\n"
    "m=audio 5004 RTP/AVP 0\r\na=recvonly\r\n";

// The body of a sent message, read back as the recording server reads it.
std::optional<RecordingMetadata> recording_body(const std::string& message, std::string& sdp) {
  // Gives nothing if the message or its multipart body cannot be read, and sdp is then left
  // untouched. The SDP is copied into a string because the parsed message ends with this function.
  auto m = core::RawMessage::from_bytes(Bytes(message.begin(), message.end()));
  if (!m) return std::nullopt;
  auto read = read_recording_multipart(*m);
  if (!read) return std::nullopt;
  sdp = std::string(as_text(read->sdp));
  return std::move(read->metadata);
}

// Brings a call to a recording server up to the confirmed state, from where each test asks for a
// change and inspects the re-INVITE. SetUp prepares the agent, and the test calls confirmed()
// itself because it chooses the focus flag.
struct RecordingSession : PlacedCall {
  RecordingMetadata first = RecordingMetadata::from_description(two_party_description());

  // SDP and metadata together outgrow the 1300 bytes sent over UDP when the
  // path is unknown; this path takes larger datagrams.
  void SetUp() override {
    // The limit belongs to the endpoint configuration, so the agent is built anew with it, and
    // this happens before the base class does its own set-up.
    core::EndpointConfig c = config();
    c.datagram_default_limit = 4000;
    a = agent(c);
    PlacedCall::SetUp();
  }

  // A recording session the server has answered.
  void confirmed(bool focus = false) {
    account = a.add_account(account_config());
    CallRequest request(*core::Uri::parse("sip:srs@example.com"));
    request.focus = focus;
    request = CallRequest::with_sdp(std::move(request), std::make_shared<const std::string>(kRecordingSdp));
    auto with = CallRequest::with_recording_metadata(std::move(request), first);
    ASSERT_TRUE(with) << to_string(with.error());
    auto placed = a.call_commands().send_invite(account, std::move(*with), kStart);
    ASSERT_TRUE(placed) << to_string(placed.error());
    call = *placed;
    invite = next_request("INVITE ");
    ASSERT_FALSE(invite.empty());
    // The tag "srs1" becomes the remote side of the dialog, so a later answer in the same dialog
    // has to use it again.
    datagram(reply(invite, "200 OK", "srs1", {}, kServerSdp));
    ASSERT_FALSE(next_request("ACK ").empty());
    ASSERT_EQ(state(call), CallState::Confirmed);
    (void)events();
  }
  // Expects a single INVITE among what was sent. If there is none it returns an empty string,
  // which recording_body turns into nothing, so the test fails without reading past the list.
  std::string one_reinvite() {
    std::vector<std::string> out = requests("INVITE ");
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::string() : out.front();
  }
  // Differs from first in one name, given to the party that had none, so a comparison tells which
  // of the two models was sent.
  RecordingMetadata second() {
    RecordingMetadata m = first;
    m.participants[1].name_ids[0].names.push_back(MetadataName{"Bob", std::nullopt});
    return m;
  }
};

TEST_F(RecordingSession, TheInviteRequiresSiprecAndCarriesSdpThenMetadata) {
  confirmed(true);
  EXPECT_EQ(field(invite, "Require"), "siprec");
  // isfocus is there because confirmed(true) asked for it; the re-INVITE test below runs without
  // it and expects only +sip.src.
  EXPECT_EQ(field(invite, "Contact"), "<sip:alice@192.0.2.1:5060>;isfocus;+sip.src");
  ASSERT_TRUE(field(invite, "Content-Type"));
  EXPECT_TRUE(field(invite, "Content-Type")->starts_with("multipart/mixed;boundary=tovrek-"));
  std::string sdp;
  auto body = recording_body(invite, sdp);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, first);
  EXPECT_EQ(sdp, kRecordingSdp);
  // The call record holds the metadata of the original request until newer metadata replaces it.
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.at(call).addressing.recording_metadata,
            AgentInternals::calls(a).tables().calls.at(call).addressing.request->recording_metadata);
}

TEST_F(RecordingSession, NewMetadataGoesOutInAReinviteWithoutRequire) {
  confirmed();
  ASSERT_TRUE(a.call_commands().reinvite_for_recording(call, second(), kStart));
  const std::string reinvite = one_reinvite();
  // The first INVITE requires siprec; the re-INVITE within the dialog does not repeat it.
  EXPECT_EQ(field(reinvite, "Require"), std::nullopt);
  EXPECT_EQ(field(reinvite, "Contact"), "<sip:alice@192.0.2.1:5060>;+sip.src");
  std::string sdp;
  auto body = recording_body(reinvite, sdp);
  ASSERT_TRUE(body) << reinvite;
  EXPECT_EQ(*body, second());
  // The SDP was not changed by the caller, yet its origin version rises from 1 to 2 while the
  // session id stays 1.
  EXPECT_NE(sdp.find("o=- 1 2 IN IP4 192.0.2.1"), std::string::npos) << sdp;
}

// The error means that nothing is sent now, not that the metadata is dropped: the next offer,
// whatever it is made for, carries it.
TEST_F(RecordingSession, MetadataDuringAChangeIsKeptForTheNextOffer) {
  confirmed();
  ASSERT_TRUE(a.call_commands().hold(call, kStart));
  // The hold is left unanswered, and that is what keeps a session change running for the next
  // call.
  const std::string hold = one_reinvite();
  auto refused = a.call_commands().reinvite_for_recording(call, second(), kStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "a session change is already running");
  EXPECT_TRUE(requests("INVITE ").empty());

  // The answer ends the hold, so the resume below is allowed to start a change of its own.
  datagram(reply(hold, "200 OK", "srs1", {}, kServerSdp));
  ASSERT_FALSE(next_request("ACK ").empty());
  ASSERT_TRUE(a.call_commands().resume(call, kStart));
  std::string sdp;
  auto body = recording_body(one_reinvite(), sdp);
  ASSERT_TRUE(body);
  // The resume was given no metadata, so the second model can only come from the refused request.
  EXPECT_EQ(*body, second());
}

TEST_F(RecordingSession, MetadataIsRefusedBeforeAnythingIsSent) {
  confirmed();
  RecordingMetadata broken = first;
  broken.streams[0].session_id = "elsewhere";
  // Both requests are made while this list is built, before the loop looks at their results. The
  // handle call + 40 belongs to no call here.
  const std::vector<std::pair<Result<void, Error>, std::string>> cases = {
      {a.call_commands().reinvite_for_recording(call, broken, kStart),
       "cannot record the call: stream session_id refers to nothing"},
      {a.call_commands().reinvite_for_recording(call + 40, first, kStart), "no such call"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(to_string(result.error()), text);
  }
  // Checked after both refusals, so neither of them let a re-INVITE out.
  EXPECT_TRUE(requests("INVITE ").empty());
}

TEST_F(PlacedCall, AnOrdinaryCallIsNoRecordingSession) {
  place();
  datagram(reply(invite, "200 OK", "b1", {}, kFarSdp));
  (void)sent();
  // An empty model can be written without error, so the refusal comes from the call, which was
  // placed without recording metadata.
  auto refused = a.call_commands().reinvite_for_recording(call, RecordingMetadata{}, kStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "the call is confirmed");
  ASSERT_TRUE(a.call_commands().hold(call, kStart));
  // A hold on such a call carries plain SDP and not a multipart body.
  EXPECT_EQ(field(next_request("INVITE "), "Content-Type"), "application/sdp");
}

TEST_F(RecordingSession, ANewSdpWithAStaleVersionGoesOutAtTheNextOne) {
  confirmed();
  // This is the very SDP of the first INVITE, still at version 1. It goes out as version 2, with
  // the metadata already known to the call.
  ASSERT_TRUE(a.call_commands().reoffer_recording(call, kRecordingSdp, kStart));
  std::string sdp;
  auto body = recording_body(one_reinvite(), sdp);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, first);
  EXPECT_NE(sdp.find("o=- 1 2 IN IP4 192.0.2.1"), std::string::npos) << sdp;
  // The record has to keep the version that was sent, since the next offer counts on from it.
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.at(call).offer_answer.sdp_version, 2u);
}

struct RecordingHoldCase {
  std::string_view name;
  // Whole attribute lines such as "a=sendonly". They replace the lines of streams 2 and 3 in
  // kRecordingSdp.
  std::string second, third;  // the directions of the streams that were sendrecv
  bool hold;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type; failures then show the name of the case.
void PrintTo(const RecordingHoldCase& c, std::ostream* os) { *os << c.name; }

class RecordingHold : public RecordingSession, public ::testing::WithParamInterface<RecordingHoldCase> {};

// The first stream started sendonly, so it is passed over.
TEST_P(RecordingHold, EveryActiveStreamSendonlyOrInactiveIsAHold) {
  const RecordingHoldCase& c = GetParam();
  confirmed();
  std::string offer = kRecordingSdp;
  // Each find takes the first sendrecv line still left, and 10 is the length of that line. The
  // first replacement must therefore not be sendrecv itself, or the next one would hit stream 2
  // again; a third value of sendrecv is fine.
  offer.replace(offer.find("a=sendrecv"), 10, c.second);
  offer.replace(offer.find("a=sendrecv"), 10, c.third);
  ASSERT_TRUE(a.call_commands().reoffer_recording(call, offer, kStart));
  // The re-INVITE has not been answered yet, so the change is still pending and its hold flag can
  // be read.
  const CallRecord& record = AgentInternals::calls(a).tables().calls.at(call);
  ASSERT_TRUE(record.offer_answer.pending_change);
  // Streams 2 and 3 decide. Inactive with sendonly is a hold, but sendonly with sendrecv is not,
  // and neither is recvonly with sendonly, because the server could still send on one of them or
  // is asked to.
  EXPECT_EQ(record.offer_answer.pending_change->hold, c.hold);
  std::string sdp;
  ASSERT_TRUE(recording_body(one_reinvite(), sdp));
  // Sent as the media side wrote them.
  EXPECT_NE(sdp.find("a=label:2\r\n" + c.second), std::string::npos) << sdp;
  // The direction is searched together with the label before it, which ties it to the right
  // stream.
  EXPECT_NE(sdp.find("a=label:3\r\n" + c.third), std::string::npos) << sdp;
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Directions, RecordingHold,
                         ::testing::Values(RecordingHoldCase{"BothSendonly", "a=sendonly", "a=sendonly", true},
                                           RecordingHoldCase{"InactiveAndSendonly", "a=inactive", "a=sendonly", true},
                                           RecordingHoldCase{"OneLeftSendrecv", "a=sendonly", "a=sendrecv", false},
                                           RecordingHoldCase{"OneRecvonly", "a=recvonly", "a=sendonly", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingSession, ANewSdpIsRefusedWhenItDoesNotReadOrAChangeRuns) {
  confirmed();
  auto unreadable = a.call_commands().reoffer_recording(call, "not sdp", kStart);
  ASSERT_FALSE(unreadable);
  // Only the start is compared, as the rest of the sentence depends on what the SDP parser found.
  EXPECT_TRUE(to_string(unreadable.error()).starts_with("cannot read the description: ")) << to_string(unreadable.error());
  // Succeeds, which shows that the unreadable SDP left no change running. It is not answered, so
  // it makes the next request meet a busy call.
  ASSERT_TRUE(a.call_commands().reoffer_recording(call, kRecordingSdp, kStart));
  (void)sent();
  auto busy = a.call_commands().reoffer_recording(call, kRecordingSdp, kStart);
  ASSERT_FALSE(busy);
  EXPECT_EQ(to_string(busy.error()), "a session change is already running");
  // An unknown handle gets its own error, even while another call has a change running.
  auto gone = a.call_commands().reoffer_recording(call + 40, kRecordingSdp, kStart);
  ASSERT_FALSE(gone);
  EXPECT_EQ(to_string(gone.error()), "no such call");
}

}  // namespace
}  // namespace tovrek::ua::testing
