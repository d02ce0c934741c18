// Recording a call to a recording server through the exports: a call
// placed to one SIPp is recorded to a second SIPp acting as the server, the
// host hands out the copies of both directions from the two sockets it
// named, and the config, a second recording and stopping with the wrong
// handle are refused; a call's diagnostic record reads as JSON.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/media_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::AccountHost;
using testing::AccountTexts;
using testing::last_error_text;
using tovrek::testing::Sipp;
namespace scenario = tovrek::testing::scenario;

// A 200 OK to the last INVITE carrying `sdp` (from c= on).
std::string recording_export_ok(const std::string& who, const std::string& sdp) {
  // SIPp fills the [last_...] keywords from the request it just received, so the response matches
  // the INVITE's transaction, and [len] counts the body. The v=, o= and s= lines are written here,
  // so `sdp` has to start with c= and end each line with a newline.
  return "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
         "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:" +
         who + "@[local_ip]:[local_port]>\nContent-Type: application/sdp\nContent-Length: [len]\n\nv=0\no=" + who +
         " 1 1 IN IP4 127.0.0.1\ns=-\n" + sdp + "]]></send>\n";
}

// Both scenarios end with this step, so a SIPp process leaves with status 0 only after the stack
// has sent its BYE. The BYE's To header already has the dialog's tag, so the response is told not
// to add one.
std::string recording_export_bye() {
  return scenario::recv("BYE") + scenario::send({.status = "200 OK", .tag = false, .contact = false});
}

// The recorded call's far end: answers PCMU from 127.0.0.1:6000, waits for the BYE.
std::string recorded_far_scenario() {
  // Port 6000 must stay equal to the source address the test gives to tovrek_media_receive: the
  // packets are made by the test, not by this scenario. Payload type 0 is PCMU, the one codec the
  // test offers.
  return scenario::file("far", scenario::recv("INVITE") +
                                   recording_export_ok("far", "c=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/AVP 0\n"
                                                              "a=rtpmap:0 PCMU/8000\n") +
                                   scenario::recv("ACK") + recording_export_bye());
}

// The recording server: the INVITE must carry the metadata and two
// send-only streams labelled 1 and 2; both are taken, on two ports.
std::string recording_server_scenario(uint16_t first, uint16_t second) {
  // Each ereg stores its match in a variable, and the log line then uses all five, because SIPp
  // refuses a scenario whose variable is set and never read. The label patterns want a=label right
  // after a=sendonly, so a label under a stream of another direction does not match. The answer
  // gives `first` to label 1 and `second` to label 2, the mapping the test later checks on the
  // copies.
  return scenario::file(
      "srs",
      "  <recv request=\"INVITE\">\n    <action>\n" +
          scenario::ereg("Content-Type:", "multipart/mixed.*boundary=.*", "ct") +
          scenario::ereg("", "Content-Type: *application/rs-metadata\\+xml", "md") +
          scenario::ereg("", "Content-Disposition: *recording-session", "cd") +
          scenario::ereg("", "a=sendonly[[:space:]]+a=label:1", "one") +
          scenario::ereg("", "a=sendonly[[:space:]]+a=label:2", "two") +
          "      <log message=\"[$ct] [$md] [$cd] [$one] [$two]\" />\n    </action>\n  </recv>\n" +
          recording_export_ok("srs", "c=IN IP4 127.0.0.1\nt=0 0\nm=audio " + std::to_string(first) +
                                         " RTP/AVP 0\na=recvonly\na=label:1\nm=audio " + std::to_string(second) +
                                         " RTP/AVP 0\na=recvonly\na=label:2\n") +
          scenario::recv("ACK") + recording_export_bye());
}

// rfind with position 0 matches only at the start of the message, so this is a prefix test. The
// recorded call's own INVITE goes to sip:service@ and is not counted. A retransmission would be
// counted, as each sent message is looked at.
size_t recording_invites(const AccountHost& host) {
  size_t n = 0;
  for (const auto& sent : host.sent) n += sent.bytes.rfind("INVITE sip:srs@", 0) == 0 ? 1 : 0;
  return n;
}

// Owns the strings that record_config points into. The defaults pass the config's own checks, with
// two sockets that differ only in port, so a test changes just the field it is about.
struct RecordTexts {
  std::string server = "sip:srs@127.0.0.1";
  std::string destination;
  std::string this_end = "127.0.0.1:7100";
  std::string far_end = "127.0.0.1:7102";
};

// The returned config borrows from `t`: the RecordTexts must outlive each call that reads the
// config, and its strings must not change meanwhile. An empty destination becomes a null pointer,
// while an empty server or far_end keeps a non-null pointer with length 0, which the export still
// reports as not given.
TovrekRecordConfig record_config(const RecordTexts& t, uint32_t transport = 0) {
  TovrekRecordConfig c{};
  c.size = sizeof c;
  c.server = t.server.data();
  c.server_len = t.server.size();
  c.destination = t.destination.empty() ? nullptr : t.destination.data();
  c.destination_len = t.destination.size();
  c.transport = transport;
  c.this_end = t.this_end.data();
  c.this_end_len = t.this_end.size();
  c.far_end = t.far_end.data();
  c.far_end_len = t.far_end.size();
  return c;
}

// Both handles are TOVREK_HANDLE_NONE throughout, so the status shows how far a call got:
// INVALID_ARGUMENT means the config was refused before the stack handle was looked at,
// INVALID_HANDLE means the config passed.
TEST(CallRecordingExports, TheConfigIsJudgedBeforeTheStack) {
  struct Case {
    const char* what;
    RecordTexts texts;
    uint32_t transport;
    std::string text;
  };
  RecordTexts same;
  same.far_end = same.this_end;
  RecordTexts no_uri;
  no_uri.server = "not a uri";
  RecordTexts no_server;
  no_server.server.clear();
  RecordTexts no_far;
  no_far.far_end.clear();
  const std::vector<Case> cases{
      {"transport without destination", {}, 1,
       "transport is read together with destination; a recording session with no destination goes where the "
       "recorded call's account sends"},
      {"one socket twice", same, 0,
       "this_end and far_end are the same socket, and the server tells the two parties' audio apart by the stream "
       "each arrives on"},
      {"no server", no_server, 0, "server is required and was not given"},
      {"no far end", no_far, 0, "far_end is required and was not given"},
  };
  // 5 is a marker: every call below is refused, and the check near the end shows that none of them
  // wrote to the out parameter.
  TovrekHandle recording = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TovrekRecordConfig config = record_config(c.texts, c.transport);  // c outlives the call
    EXPECT_EQ(tovrek_call_record_to(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, &config, &recording, 0),
              TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // Kept out of the table because the message goes on with the URI parser's own detail, so only
  // its beginning is compared.
  TovrekRecordConfig bad = record_config(no_uri);
  EXPECT_EQ(tovrek_call_record_to(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, &bad, &recording, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text().rfind("server is not a uri, which is not a URI: ", 0), 0u) << last_error_text();
  // The same address with another port is two sockets: that reaches the stack handle.
  const RecordTexts plain;
  TovrekRecordConfig good = record_config(plain);
  EXPECT_EQ(tovrek_call_record_to(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, &good, &recording, 0),
            TOVREK_STATUS_INVALID_HANDLE);
  // The config that has just got as far as the handle is now refused for the null out pointer, so
  // that check also comes before the handle lookup.
  EXPECT_EQ(tovrek_call_record_to(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, &good, nullptr, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_recording is null");
  // The texts are still good, so only the struct size can be the reason here. It too is judged
  // before the handle, which is still none.
  good.size = 72;
  EXPECT_EQ(tovrek_call_record_to(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, &good, &recording, 0),
            TOVREK_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(recording, 5u);
  uint32_t far_end = 0;
  testing::MediaPacketBuffers buffers;
  // The poll export keeps the same order: with no media handle at all, the missing out pointer is
  // what gets reported.
  EXPECT_EQ(tovrek_media_poll_recording(TOVREK_HANDLE_NONE, &buffers.packet, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_far_end is null");
  // A capacity of 1499 bytes is refused up front, although there is no packet to copy, so a host
  // learns of a short buffer on its first poll and not when a large packet comes.
  buffers.packet.capacity = 1499;
  EXPECT_EQ(tovrek_media_poll_recording(TOVREK_HANDLE_NONE, &buffers.packet, &far_end), TOVREK_STATUS_BUFFER_TOO_SMALL);
}

// An RTP packet of PCMU silence as the far end sends it.
std::vector<uint8_t> far_end_rtp(uint16_t sequence) {
  // A 12-byte RTP header and 160 bytes of payload, which is 20 ms at 8000 samples a second and 172
  // bytes in all, the length the copies are checked against. The fill value 0xFF is silence in
  // mu-law; the header bytes are overwritten below.
  std::vector<uint8_t> p(12 + 160, 0xFF);
  p[0] = 0x80;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(sequence >> 8);
  p[3] = static_cast<uint8_t>(sequence);
  const uint32_t timestamp = 160u * sequence;
  // The timestamp advances by one frame's samples per packet and is written high byte first:
  // sequence 2 gives 320, or 0x140, so the bytes are 00 00 01 40.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
  // The SSRC is the same in every packet, so the receiver sees one continuing stream.
  p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
  return p;
}

// The order matters: the call must have media before it can be recorded, the recording must be
// confirmed before frames are exchanged, and the calls table is filled only after the first
// recording has ended, as it stays full from then on.
TEST(CallRecordingExports, ASippServerTakesTheRecordingAndTheHostHandsOutBothStreams) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // The multipart INVITE outgrows 1300 bytes; loopback carries it in one datagram.
  AccountHost host(false, false, 65535);
  AccountTexts texts;
  // These are the ports the server puts in its answer. The test opens no socket on them; it only
  // compares them with the destinations of the copies it polls.
  const uint16_t first = tovrek::testing::free_udp_port();
  const uint16_t second = tovrek::testing::free_udp_port();
  Sipp far(recorded_far_scenario(), tovrek::testing::free_udp_port());
  Sipp srs(recording_server_scenario(first, second), tovrek::testing::free_udp_port());
  ASSERT_TRUE(far.started() && far.wait_ready()) << far.output();
  ASSERT_TRUE(srs.started() && srs.wait_ready()) << srs.output();

  TovrekAccountConfig a{};
  a.size = sizeof a;
  ACCOUNT_TEXT(texts, a, aor, "sip:alice@127.0.0.1");
  ACCOUNT_TEXT(texts, a, registrar, "sip:127.0.0.1");
  ACCOUNT_TEXT(texts, a, contact, "sip:alice@127.0.0.1:" + std::to_string(host.port()));
  ACCOUNT_TEXT(texts, a, registrar_address, "127.0.0.1:" + std::to_string(far.port()));
  TovrekHandle account = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_account_add(host.stack, &a, &account), TOVREK_STATUS_OK) << last_error_text();
  TovrekCallConfig c{};
  c.size = sizeof c;
  ACCOUNT_TEXT(texts, c, target, "sip:service@127.0.0.1:" + std::to_string(far.port()));
  ACCOUNT_TEXT(texts, c, destination, "127.0.0.1:" + std::to_string(far.port()));
  ACCOUNT_TEXT(texts, c, media_address, "127.0.0.1:" + std::to_string(tovrek::testing::free_udp_port()));
  // One codec on both sides keeps every frame at 160 bytes of payload, on which the length check
  // below depends.
  ACCOUNT_TEXT(texts, c, codecs, "PCMU");
  TovrekHandle call = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_call_place(host.stack, account, &c, &call, host.now()), TOVREK_STATUS_OK) << last_error_text();
  TovrekHandle media = TOVREK_HANDLE_NONE;
  // The media handle exists only once the far end's answer has been processed, so the export
  // itself serves as the condition to wait for.
  ASSERT_TRUE(host.run_until([&] { return tovrek_call_media(host.stack, call, &media) == TOVREK_STATUS_OK; }))
      << far.output();

  // Nothing is recorded yet: nothing to stop, nothing to hand out.
  EXPECT_EQ(tovrek_call_stop_recording_to(host.stack, call, host.now()), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "nothing is being recorded on this call");
  testing::MediaPacketBuffers copy;
  // Starting from 7 shows that an empty poll writes 0 here and does not leave the caller's old
  // value.
  uint32_t far_end = 7;
  ASSERT_EQ(tovrek_media_poll_recording(media, &copy.packet, &far_end), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(copy.packet.len, 0u);
  EXPECT_EQ(far_end, 0u);

  RecordTexts where;
  where.destination = "127.0.0.1:" + std::to_string(srs.port());
  // `rc` points into `where` and is used again for both refused recordings further down, so
  // `where` must stay unchanged until the end of the test.
  TovrekRecordConfig rc = record_config(where);
  TovrekHandle recording = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_call_record_to(host.stack, call, &rc, &recording, host.now()), TOVREK_STATUS_OK)
      << last_error_text();
  // The recording session is a call of its own with its own handle, which is how its events are
  // told apart below.
  EXPECT_NE(recording, call);
  TovrekHandle again = TOVREK_HANDLE_NONE;
  EXPECT_EQ(tovrek_call_record_to(host.stack, call, &rc, &again, host.now()), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "this call is already being recorded");
  EXPECT_EQ(again, TOVREK_HANDLE_NONE);
  // The recording session's handle names no recording of its own.
  EXPECT_EQ(tovrek_call_stop_recording_to(host.stack, recording, host.now()), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "nothing is being recorded on this call");
  // Its INVITE (one) reached the server, which took both streams.
  ASSERT_TRUE(host.run_until([&] {
    // The recorded call raises a confirmed event too, so the handle has to be compared; waiting
    // for just any confirmed event could end too early.
    for (const auto& e : host.events_of(TOVREK_EVENT_KIND_CALL_CONFIRMED))
      if (e.call == recording) return true;
    return false;
  })) << srs.output();
  // Exactly one also shows that the refused second recording sent nothing.
  EXPECT_EQ(recording_invites(host), 1u);

  // Three frames sent and four received: each direction's copies go to its
  // own stream, one for each packet the call took.
  std::vector<int16_t> silence(160, 0);
  // Receives the packet meant for the far end, which the test does not look at. The recording's
  // copy comes separately, through tovrek_media_poll_recording.
  testing::MediaPacketBuffers sent;
  size_t taken = 0;
  // Unequal counts, three out and four in, let the totals show a copy filed under the wrong
  // direction.
  for (uint16_t n = 1; n <= 4; ++n) {
    if (n <= 3) {
      ASSERT_EQ(tovrek_media_capture(media, host.now(), silence.data(), silence.size(), &sent.packet),
                TOVREK_STATUS_OK)
          << last_error_text();
    }
    const std::vector<uint8_t> rtp = far_end_rtp(n);
    const std::string from = "127.0.0.1:6000";
    uint32_t outcome = 0;
    ASSERT_EQ(tovrek_media_receive(media, rtp.data(), rtp.size(), from.data(), from.size(), host.now(), &outcome),
              TOVREK_STATUS_OK)
        << last_error_text();
    // Counted from the reported outcome and not assumed to be four, so the comparison with the
    // copies holds even if a packet is not taken as RTP.
    if (outcome == TOVREK_RECEIVE_OUTCOME_RTP) ++taken;
  }
  EXPECT_GE(taken, 2u);
  std::vector<std::pair<uint32_t, std::string>> copies;
  // Drains the queue until a poll succeeds with length 0, which means nothing is left. `far_end`
  // is reset each round so that a value left from the previous copy cannot pass for a fresh one.
  for (;;) {
    far_end = 7;
    ASSERT_EQ(tovrek_media_poll_recording(media, &copy.packet, &far_end), TOVREK_STATUS_OK) << last_error_text();
    if (copy.packet.len == 0) break;
    EXPECT_EQ(copy.packet.protocol, TOVREK_TRANSPORT_UDP);
    EXPECT_EQ(copy.packet.len, 172u);
    // Stored at once, because the next poll writes into the same `copy` buffers.
    copies.emplace_back(far_end, copy.where());
  }
  const std::string to_first = "127.0.0.1:" + std::to_string(first);
  const std::string to_second = "127.0.0.1:" + std::to_string(second);
  size_t ours = 0, theirs = 0;
  // A nonzero flag marks the far end's audio, which belongs to the port answered for label 2; this
  // end's audio goes to the port for label 1.
  for (const auto& [is_far, to] : copies) {
    EXPECT_EQ(to, is_far ? to_second : to_first);
    (is_far ? theirs : ours) += 1;
  }
  EXPECT_EQ(ours, 3u);
  EXPECT_EQ(theirs, taken);

  // Stopping takes the recorded call's handle, not the recording's. The server's scenario ends on
  // a BYE, so its exit with status 0 shows that the recording session was closed and that its
  // INVITE matched all the patterns.
  ASSERT_EQ(tovrek_call_stop_recording_to(host.stack, call, host.now()), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(tovrek_call_stop_recording_to(host.stack, call, host.now()), TOVREK_STATUS_WRONG_STATE);
  int srs_status = -1;
  ASSERT_TRUE(host.run_until([&] { return srs.ended(srs_status); })) << srs.output();
  EXPECT_EQ(srs_status, 0) << srs.output();
  // A full calls table refuses before any recording session exists: no
  // INVITE leaves and there is nothing to stop.
  {
    // Reserves places until the table refuses one. The block ends the lock's scope before the next
    // export is called, while the reservations stay and keep the table full.
    auto found = api_stacks().lookup(host.stack);
    ASSERT_TRUE(found);
    auto guard = (*found)->stack_mutex().try_lock();
    ASSERT_TRUE(guard);
    while ((*found)->inner().calls.reserve(kNoRoomForCall)) {
    }
  }
  const size_t invites = recording_invites(host);
  EXPECT_EQ(tovrek_call_record_to(host.stack, call, &rc, &again, host.now()), TOVREK_STATUS_EXHAUSTED);
  EXPECT_EQ(last_error_text(), "no room for another call on this stack");
  // Gives anything queued a chance to leave before the INVITEs are counted again.
  host.turn(0);
  EXPECT_EQ(recording_invites(host), invites);
  EXPECT_EQ(tovrek_call_stop_recording_to(host.stack, call, host.now()), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(again, TOVREK_HANDLE_NONE);

  // The recorded call has outlived both its recording and the refusal, and hanging up needs no
  // free place in the table. The far end's status 0 confirms that it got the BYE.
  ASSERT_EQ(tovrek_call_hangup(host.stack, call, host.now()), TOVREK_STATUS_OK) << last_error_text();
  int far_status = -1;
  ASSERT_TRUE(host.run_until([&] { return far.ended(far_status); })) << far.output();
  EXPECT_EQ(far_status, 0) << far.output();
  // The media handle is released on its own, after the call has ended.
  ASSERT_EQ(tovrek_media_release(media), TOVREK_STATUS_OK);
}

// Filled by the event callback, since the host learns an incoming call's handle only from its
// event.
struct JsonSeen {
  std::vector<TovrekHandle> offered;
};

// `user_data` must be the JsonSeen given to the stack's config, as the cast cannot check it.
// Events of other kinds are ignored.
void record_json_event(const TovrekEvent* event, void* user_data) {
  if (event->kind == TOVREK_EVENT_KIND_INCOMING_CALL) static_cast<JsonSeen*>(user_data)->offered.push_back(event->call);
}

// A stack keeping one diagnostic record: the next Call-ID's pushes a call's out.
class CallRecordJsonTest : public testing::StackFixture {
 protected:
  // The limit is set before make() builds the stack from the config. With room for one record, a
  // single message with a new Call-ID is enough to push out the call's.
  void SetUp() override {
    TovrekStackConfig config = testing::stack_test_config(record_json_event, &seen);
    config.diagnostic_records = 1;
    make(config);
  }
  JsonSeen seen;
};

// Follows one record through its life: refused while the call has no dialog, readable after
// ringing, and empty once the OPTIONS has taken its place while the call handle is still valid.
TEST_F(CallRecordJsonTest, ACallsRecordIsJsonAndTheEmptyObjectOnceTheStackDroppedIt) {
  const TovrekHandle stack = handle;
  receive_and_poll("INVITE sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-json-1\r\n"
                   "From: <sip:bob@127.0.0.1:5070>;tag=json1\r\nTo: <sip:alice@127.0.0.1:5060>\r\n"
                   "Call-ID: json-test-1\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:5070>\r\n"
                   "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                   "127.0.0.1:5070");
  ASSERT_EQ(seen.offered.size(), 1u);
  const TovrekHandle call = seen.offered[0];
  // Before a provisional response there is no dialog to file a record under.
  size_t needed = 0;
  // A buffer with room is passed here, so the refusal can only be about the call's state and not
  // about size.
  std::string json(512, '\0');
  EXPECT_EQ(tovrek_call_record_json(stack, call, json.data(), json.size(), &needed), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "this call has no diagnostic identity yet");
  EXPECT_EQ(needed, 0u);
  // Ringing sends the provisional response that creates the dialog, and with it the identity the
  // record is kept under.
  ASSERT_EQ(tovrek_call_ring(stack, call, nullptr, 0, 0), TOVREK_STATUS_OK) << last_error_text();

  // Asked for its size, then read: the record names the call.
  EXPECT_EQ(tovrek_call_record_json(stack, call, nullptr, 0, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), fmt::format("{} bytes are needed to hold this and 0 were given", needed));
  // Passes exactly the size reported, not the buffer's 512, to show that the reported size is
  // enough; it must not exceed 512 for this buffer. The out size may be null when the caller does
  // not want it.
  ASSERT_EQ(tovrek_call_record_json(stack, call, json.data(), needed, nullptr), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(json.rfind("{\"call_id\":\"json-test-1\",\"dropped\":0,\"decisions\":[", 0), 0u) << json;
  // The reported size counts the terminating NUL, so it sits at index needed - 1.
  EXPECT_EQ(json[needed - 1], '\0');
  // A null buffer is a size query only with capacity 0; with capacity 4 it is an argument error.
  EXPECT_EQ(tovrek_call_record_json(stack, call, nullptr, 4, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "buffer is null and capacity is not zero");

  // Another Call-ID takes the only record: the call's is "{}", three bytes with the NUL.
  receive_and_poll("OPTIONS sip:127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-json-2\r\n"
                   "From: <sip:probe@127.0.0.1:5070>;tag=probe1\r\nTo: <sip:127.0.0.1:5060>\r\n"
                   "Call-ID: json-test-2\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                   "127.0.0.1:5070");
  char empty[8] = {};
  // A dropped record is a success with an empty object, not an error, so a host can parse the
  // result either way.
  ASSERT_EQ(tovrek_call_record_json(stack, call, empty, sizeof empty, &needed), TOVREK_STATUS_OK)
      << last_error_text();
  EXPECT_EQ(needed, 3u);
  EXPECT_STREQ(empty, "{}");
}

}  // namespace
}  // namespace tovrek::ffi
