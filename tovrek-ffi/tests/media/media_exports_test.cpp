// Media handles and their frame, the call's datagrams, application audio,
// the three-way mix and the host's frame processor, through the exports on
// calls whose sessions face each other on loopback addresses.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/stack_internals.hpp"
#include "tovrek-ffi/tests/support/media_fixture.hpp"
#include "tovrek/engine/engine.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::media_sine;
using testing::media_tone_share;
using testing::MediaPacketBuffers;

// Compared as a whole, and for three causes: a session flagged as ended, a session the engine let
// go of, and a stack that was destroyed. A host gets one answer for all of them, so splitting the
// wording by cause in the library breaks these tests.
constexpr std::string_view kMediaEndedText =
    "this call's media has ended: the call is over or its stack was destroyed, and all that is left to do with the "
    "handle is release it";
// Judged per call rather than per handle: two different handles of one call given to the mix get
// this text too, as does a processor called while the stack is changing that same call.
constexpr std::string_view kMediaReentryText =
    "this thread is already inside this call's media, further down its own call stack";
// Judged per thread: a processor running in one call's frame gets this even when it asks for
// another call's media. Waiting there could deadlock two threads whose frames each want the
// other's call.
constexpr std::string_view kMediaInsideFrameText =
    "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a media entry "
    "point called from there could wait on a frame that is waiting on this one; call it once the frame has returned";

// PCMU and G722 have fixed RTP payload numbers, 0 and 9, so the profile and number are enough. L16
// at 8000 Hz has none and needs a dynamic number with an rtpmap line. L16 also carries samples
// uncompressed, which lets the processor tests compare them exactly.
const std::string kExportPcmuLines = "RTP/AVP 0\r\n";
const std::string kG722Lines = "RTP/AVP 9\r\n";
const std::string kL16Lines = "RTP/AVP 96\r\na=rtpmap:96 L16/8000\r\n";

// The frame length the export reports is dropped here; tests that care about it call the export
// directly. Nothing runs after the playback, so last_error_text() still speaks of it when this
// returns.
uint32_t play_frame(TovrekHandle media, std::vector<int16_t>& out, uint32_t* kind = nullptr) {
  size_t frame = 0;
  return tovrek_media_playback(media, out.data(), out.size(), &frame, kind);
}

// Tests that move audio between calls run face() first, since the four handles name nothing until
// then; tests that need one call add it themselves. No socket is involved: carry() takes a
// datagram from one session and hands it to the other under whatever source address the test
// claims, which is how address latching is tried out.
class MediaExportsTest : public testing::MediaStackFixture {
 protected:
  // Two calls of this stack facing each other: 1 at port 41000, 2 at 41002.
  void face(const std::string& lines) {
    // The ports are crossed: call 1's far end, 41002, is call 2's own port, and the other way
    // round. Giving the same lines to both ends of both calls leaves one codec to settle on.
    call_a = add_media_call(1, 41000, 41002, lines, lines);
    call_b = add_media_call(2, 41002, 41000, lines, lines);
    media_a = media_of(call_a);
    media_b = media_of(call_b);
  }

  // One captured frame of `from` handed to `to` as it arrived; the outcome.
  uint32_t carry(TovrekHandle from, const std::vector<int16_t>& frame, TovrekHandle to, std::string_view source,
                 uint64_t now_ms) {
    // Fresh buffers for each frame, so a packet left over from an earlier capture cannot be
    // carried twice.
    MediaPacketBuffers out;
    EXPECT_EQ(tovrek_media_capture(from, now_ms, frame.data(), frame.size(), &out.packet), TOVREK_STATUS_OK)
        << last_error_text();
    // A capture may succeed and still produce no datagram. The 99 returned then is also what the
    // outcome starts from below, and it matches none of the outcomes the tests expect, so a frame
    // that never crossed fails the caller's comparison.
    if (out.packet.len == 0) return 99;
    uint32_t outcome = 99;
    EXPECT_EQ(tovrek_media_receive(to, out.data.data(), out.packet.len, source.data(), source.size(), now_ms, &outcome),
              TOVREK_STATUS_OK)
        << last_error_text();
    return outcome;
  }

  TovrekHandle call_a = TOVREK_HANDLE_NONE, call_b = TOVREK_HANDLE_NONE;
  TovrekHandle media_a = TOVREK_HANDLE_NONE, media_b = TOVREK_HANDLE_NONE;
};

// Releasing one handle must leave the call's other handles and its session working: the first
// turns stale while the second still plays. Stale and ended are kept apart too, since an ended
// call's handle can still be released once.
TEST_F(MediaExportsTest, EveryCallMintsItsOwnHandleEachReleasedOnItsOwn) {
  const TovrekHandle call = add_media_call(1, 41000, 41002, kExportPcmuLines, kExportPcmuLines);
  const TovrekHandle first = media_of(call);
  const TovrekHandle second = media_of(call);
  EXPECT_NE(first, second);
  std::vector<int16_t> frame(160);
  ASSERT_EQ(tovrek_media_release(first), TOVREK_STATUS_OK);
  EXPECT_EQ(play_frame(first, frame), TOVREK_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error_text(), "what the handle named is gone");
  EXPECT_EQ(play_frame(second, frame), TOVREK_STATUS_OK) << last_error_text();

  // A session someone still holds, marked ended, then one the engine dropped.
  const TovrekHandle third = media_of(call);
  {
    // The lock is a temporary and is gone at the semicolon, so the playback on the next line can
    // take the same mutex. Keeping `held` to the end of the block makes the flag, not a vanished
    // session, the reason for the first refusal. Once the block closes, the handles are tried
    // again with the session dropped.
    auto held = session_of(1);
    session::MediaSession::lock(*held)->ended = true;
    EXPECT_EQ(play_frame(second, frame), TOVREK_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error_text(), kMediaEndedText);
    end_media(1);
  }
  // The third handle was minted before the end and not used until now, so it shows that a handle
  // need not have seen the end happen to report it. The first release succeeds and only the second
  // is stale.
  for (TovrekHandle media : {second, third}) {
    EXPECT_EQ(play_frame(media, frame), TOVREK_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error_text(), kMediaEndedText);
    EXPECT_EQ(tovrek_media_release(media), TOVREK_STATUS_OK);
    EXPECT_EQ(tovrek_media_release(media), TOVREK_STATUS_STALE_HANDLE);
    EXPECT_EQ(last_error_text(), "what the handle named is gone");
  }
}

TEST_F(MediaExportsTest, HandlesOfAnotherKindOrTagAndCallsWithoutMediaAreRefused) {
  const TovrekHandle call = add_media_call(1, 41000, 41002, kExportPcmuLines, kExportPcmuLines);
  const TovrekHandle media = media_of(call);
  // Generation, kind and index are kept and only the tag moves, so the refusal can come from
  // nothing but the tag. The cast wraps 255 to 0, which still differs from the original.
  const HandleFields fields = decode_handle(media);
  const TovrekHandle retagged =
      encode_handle(fields.generation, HandleKind::CallMedia, static_cast<uint8_t>(fields.tag + 1), fields.index);
  struct Case {
    const char* what;
    TovrekHandle handle;
    uint32_t status;
    std::string_view text;
  };
  // A real handle of the wrong kind is told what it names, while a wrong tag and the empty handle
  // are simply not this library's. Playback and release must give the same answer, so neither
  // entry point skips the check.
  const std::vector<Case> cases{
      {"a call handle", call, TOVREK_STATUS_INVALID_HANDLE,
       "this handle names a call, and that is not what was asked for here"},
      {"another tag", retagged, TOVREK_STATUS_INVALID_HANDLE, "not a handle from this library"},
      {"no handle", TOVREK_HANDLE_NONE, TOVREK_STATUS_INVALID_HANDLE, "not a handle from this library"},
  };
  std::vector<int16_t> frame(160);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(play_frame(c.handle, frame), c.status);
    EXPECT_EQ(last_error_text(), c.text);
    EXPECT_EQ(tovrek_media_release(c.handle), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }

  // A call whose description the host writes has no session here.
  TovrekHandle own_description = TOVREK_HANDLE_NONE;
  {
    // The guard covers the direct use of the stack's inner tables and ends with this block, before
    // tovrek_call_media enters the same stack below. Call 9 gets a handle slot here but was never
    // filed with media, which is the state under test.
    auto guard = stack->stack_mutex().try_lock();
    own_description = *stack->inner().calls.handle_slot_allocate(9, kNoRoomForCall);
    auto refused = resolve_media_call(stack->inner(), own_description);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "this call's media is not this stack's: it was not placed or answered with a media address of its own");
    // The counterpart to the refusal above: a call that was filed with media resolves to the
    // engine's own number for it, 1.
    EXPECT_EQ(resolve_media_call(stack->inner(), call), ua::CallHandle{1});
  }
  // 77 is a marker: a refused export must leave the caller's variable alone, as the check further
  // down confirms, so a host never picks up a half-made handle.
  TovrekHandle out = 77;
  EXPECT_EQ(tovrek_call_media(handle, own_description, &out), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(),
            "this call has no media: it was not placed or answered with a media address of its own, or its "
            "negotiation has not settled yet");
  EXPECT_EQ(out, 77u);
  EXPECT_EQ(tovrek_call_media(handle, call, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_media is null");
}

TEST_F(MediaExportsTest, DestroyingTheStackEndsItsMedia) {
  const TovrekHandle media = media_of(add_media_call(1, 41000, 41002, kExportPcmuLines, kExportPcmuLines));
  // The fixture's own hold on the stack goes first, so that it is not what keeps the stack's
  // sessions alive after the destroy. The media handle is deliberately kept: it outlives the stack
  // and must answer, not dangle.
  stack.reset();
  ASSERT_EQ(tovrek_stack_destroy(handle), TOVREK_STATUS_OK);
  // The member would otherwise go on naming a stack that no longer exists.
  handle = TOVREK_HANDLE_NONE;
  std::vector<int16_t> frame(160);
  EXPECT_EQ(play_frame(media, frame), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), kMediaEndedText);
}

// The upper bound depends on the second byte, which tells RTP from RTCP when both share a port:
// 0x00 gets the 1500-byte limit, 200 (a sender report) gets 8192. Each limit is tried one byte
// over, and 8192 itself must pass.
TEST_F(MediaExportsTest, ReceivedDatagramsAreBoundedByWhatTheyAre) {
  face(kExportPcmuLines);
  const std::string from = "127.0.0.1:41000";
  struct Case {
    const char* what;
    size_t len;
    uint8_t second_byte;
    uint32_t status;
    std::string text;
  };
  const std::vector<Case> cases{
      {"empty", 0, 0, TOVREK_STATUS_INVALID_ARGUMENT, "data says it is 0 bytes, and a datagram is 1 to 1500"},
      {"RTP one over", 1501, 0x00, TOVREK_STATUS_INVALID_ARGUMENT,
       "data says it is 1501 bytes, and a datagram is 1 to 1500"},
      {"RTCP at the limit", 8192, 200, TOVREK_STATUS_OK, ""},
      {"RTCP one over", 8193, 200, TOVREK_STATUS_INVALID_ARGUMENT,
       "data says it is 8193 bytes, and a datagram is 1 to 8192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // At least two bytes are allocated so that the header writes below stay in bounds for the
    // empty case. The export is told c.len, not the vector's size, so it still sees a length of 0.
    std::vector<uint8_t> datagram(std::max<size_t>(c.len, 2), 0);
    // Version 2 in the top two bits, with no padding, extension or contributing sources: the usual
    // first byte of both RTP and RTCP.
    datagram[0] = 0x80;
    datagram[1] = c.second_byte;
    uint32_t outcome = 99;
    EXPECT_EQ(tovrek_media_receive(media_b, datagram.data(), c.len, from.data(), from.size(), 0, &outcome), c.status);
    // The accepted case follows a refused one and expects an empty text, so a successful call has
    // to clear the error left by the one before.
    EXPECT_EQ(last_error_text(), c.text);
    if (c.status == TOVREK_STATUS_OK) {
      // Status and outcome answer different questions: the call was valid and the size allowed,
      // yet the content, zeros after the second byte, is not taken as RTCP.
      EXPECT_EQ(outcome, TOVREK_RECEIVE_OUTCOME_RTCP_REFUSED);
    }
  }
  const uint8_t byte = 0x80;
  EXPECT_EQ(tovrek_media_receive(media_b, nullptr, 1, from.data(), from.size(), 0, nullptr),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "data is null");
  EXPECT_EQ(tovrek_media_receive(media_b, &byte, 1, nullptr, 0, 0, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "from is required and was not given");
  // A reading far behind the stack's own is taken: media exports keep no last reading.
  EXPECT_EQ(tovrek_media_receive(media_b, &byte, 1, from.data(), from.size(), UINT64_MAX, nullptr), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_media_receive(media_b, &byte, 1, from.data(), from.size(), 0, nullptr), TOVREK_STATUS_OK);
}

TEST_F(MediaExportsTest, EachSourceIsReadForItselfThoughTheLastWasAsLong) {
  face(kExportPcmuLines);
  // One byte is too short for an RTP header, so these calls exercise the reading of the source
  // without giving the stream a packet to latch onto.
  const uint8_t byte = 0x80;
  struct Case {
    std::string from;
    uint32_t status;
    std::string text;
  };
  // Good, bad, bad, good, bad: a refusal must not spoil the next good address, nor a good one
  // excuse the next bad one. The explicit length of 15 puts the control byte at offset 14, the
  // last one, and \\xc3 opens a two-byte UTF-8 sequence that never finishes.
  const std::vector<Case> cases{
      {"127.0.0.1:41007", TOVREK_STATUS_OK, ""},
      {std::string("127.0.0.1:4100\x01", 15), TOVREK_STATUS_INVALID_ARGUMENT,
       "from carries a control byte at offset 14, and a header field written from it would not be the field the "
       "caller meant"},
      {"127.0.0.1:4100x", TOVREK_STATUS_INVALID_ARGUMENT,
       "from is \"127.0.0.1:4100x\", which is not an address and a port"},
      {"127.0.0.1:41007", TOVREK_STATUS_OK, ""},
      {"127.0.0.1:4100\xc3", TOVREK_STATUS_INVALID_ARGUMENT, "from is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(tovrek_media_receive(media_b, &byte, 1, c.from.data(), c.from.size(), 0, nullptr), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // A source that is no address is refused before a handle that names nothing.
  EXPECT_EQ(tovrek_media_receive(TOVREK_HANDLE_NONE, &byte, 1, "127.0.0.1:4100x", 15, 0, nullptr),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "from is \"127.0.0.1:4100x\", which is not an address and a port");
  // The stream latches to where its first packet came from, and sends there.
  EXPECT_EQ(tovrek_media_receive(media_b, &byte, 1, "127.0.0.1:41007", 15, 0, nullptr), TOVREK_STATUS_OK);
  const std::vector<int16_t> frame(160, 0);
  // The single bytes from 41007 did not count, so 41009 is still a new source: its first packet is
  // dropped on probation, and the second, 20 ms later, is accepted.
  EXPECT_EQ(carry(media_a, frame, media_b, "127.0.0.1:41009", 20), TOVREK_RECEIVE_OUTCOME_DROPPED);
  EXPECT_EQ(carry(media_a, frame, media_b, "127.0.0.1:41009", 40), TOVREK_RECEIVE_OUTCOME_RTP);
  MediaPacketBuffers reply;
  ASSERT_EQ(tovrek_media_capture(media_b, 40, frame.data(), frame.size(), &reply.packet), TOVREK_STATUS_OK);
  // The call was negotiated with port 41000 as its far end, so 41009 can only have come from the
  // packets received above.
  EXPECT_EQ(reply.where(), "127.0.0.1:41009");
}

TEST_F(MediaExportsTest, PollsCheckTheCallersBuffersBeforeAnythingIsTaken) {
  face(kExportPcmuLines);
  MediaPacketBuffers small;
  // One byte under the minimum. The 5 put into len is a marker that must survive, showing that the
  // refusal wrote nothing to the caller's struct.
  small.packet.capacity = 1499;
  small.packet.len = 5;
  EXPECT_EQ(tovrek_media_poll_transmit(media_a, 0, &small.packet), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), "a packet buffer is at least 1500 bytes and there is room for 1499");
  EXPECT_EQ(small.packet.len, 5u);
  MediaPacketBuffers narrow;
  narrow.packet.destination_capacity = 63;
  EXPECT_EQ(tovrek_media_poll_rtcp(media_a, 0, &narrow.packet), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), "an address buffer is at least 64 bytes and there is room for 63");

  // Without a destination buffer the datagram still comes out, and the
  // first report is due within the first interval.
  MediaPacketBuffers bare;
  // No destination buffer at all is a valid choice, unlike the 63-byte one above, which is refused
  // for being too small. The caller then gets destination_len 0 and has to know the address by
  // other means.
  bare.packet.destination = nullptr;
  bare.packet.destination_capacity = 0;
  std::vector<int16_t> frame(160, 0);
  ASSERT_EQ(tovrek_media_capture(media_a, 0, frame.data(), frame.size(), &bare.packet), TOVREK_STATUS_OK);
  // 12 bytes is a bare RTP header, so anything above that means the packet carries audio.
  EXPECT_GT(bare.packet.len, 12u);
  EXPECT_EQ(bare.packet.destination_len, 0u);
  EXPECT_EQ(bare.packet.protocol, TOVREK_TRANSPORT_UDP);
  MediaPacketBuffers report;
  uint64_t at = 0;
  // Polls every 20 ms for up to 10 s and stops at the first report. The increment still runs after
  // the poll that delivered it, so `at` ends 20 ms past that moment: a report at 2000 leaves 2020,
  // a plausible arrival time for the receive below.
  for (; at <= 10'000 && report.packet.len == 0; at += 20)
    ASSERT_EQ(tovrek_media_poll_rtcp(media_a, at, &report.packet), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_GT(report.packet.len, 0u);
  EXPECT_EQ(report.where(), "127.0.0.1:41003");  // the far end's RTCP port, without rtcp-mux
  uint32_t outcome = 99;
  // This is A's RTP address, not its RTCP port, and the report is still recognised: what a
  // datagram is gets decided by its bytes.
  const std::string from = "127.0.0.1:41000";
  EXPECT_EQ(tovrek_media_receive(media_b, report.data.data(), report.packet.len, from.data(), from.size(), at,
                                 &outcome),
            TOVREK_STATUS_OK);
  EXPECT_EQ(outcome, TOVREK_RECEIVE_OUTCOME_RTCP);
  MediaPacketBuffers nothing;
  // Having nothing to send is not an error: the status is OK and a length of 0 says so.
  EXPECT_EQ(tovrek_media_poll_transmit(media_a, at, &nothing.packet), TOVREK_STATUS_OK);
  EXPECT_EQ(nothing.packet.len, 0u);
}

TEST_F(MediaExportsTest, RtpBeforeTheHandshakeHasKeyedTheCallIsDroppedAsEarly) {
  // The profile and fingerprint ask for DTLS-SRTP. Both ends carry the same fingerprint, which
  // does no harm here because no handshake is ever run to compare it.
  const std::string ours =
      "UDP/TLS/RTP/SAVP 0\r\na=rtcp-mux\r\na=fingerprint:sha-256 "
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n";
  // Filed directly rather than through face(), because the two ends need different setup roles. We
  // offer actpass and the far end answers passive, which leaves the opening of the handshake to
  // us.
  auto call = testing::file_media_call(*stack, 1, 41000, 41002, ours + "a=setup:actpass\r\n",
                                       ours + "a=setup:passive\r\n", "actpass");
  ASSERT_TRUE(call);
  const TovrekHandle media = media_of(*call);
  // A full-sized PCMU packet: 12 header bytes and 160 of audio. The first byte, 0x80, falls in the
  // range that marks RTP rather than DTLS on a shared port, so the packet reaches the check for
  // keys.
  std::vector<uint8_t> rtp(172, 0xff);
  rtp[0] = 0x80;
  rtp[1] = 0x00;
  const std::string from = "127.0.0.1:41002";
  uint32_t outcome = 99;
  ASSERT_EQ(tovrek_media_receive(media, rtp.data(), rtp.size(), from.data(), from.size(), 0, &outcome),
            TOVREK_STATUS_OK)
      << last_error_text();
  EXPECT_EQ(outcome, TOVREK_RECEIVE_OUTCOME_BEFORE_KEYS);
}

// `frame` has to be 20 ms at `rate`, that is rate / 50: 960 at 48000, 320 at 16000, 160 at 8000.
// The rate is that of the samples, so G722 has 16000 here although its RTP clock is 8000.
struct ToneCodec {
  const char* name;
  std::string lines;
  size_t frame;
  double rate;
};

// WithParamInterface and not TestWithParam, since MediaExportsTest already derives from gtest's
// Test and a second copy of that base would be ambiguous.
class MediaToneTest : public MediaExportsTest, public ::testing::WithParamInterface<ToneCodec> {};

TEST_P(MediaToneTest, TheToneCrossesBothWays) {
  const ToneCodec& codec = GetParam();
  face(codec.lines);
  std::vector<int16_t> heard_a(codec.frame), heard_b(codec.frame);
  std::vector<double> shares_a, shares_b;
  const std::string at_a = "127.0.0.1:41000", at_b = "127.0.0.1:41002";
  for (uint64_t n = 0; n < 40; ++n) {
    const uint64_t now_ms = n * 20;
    // Starting each frame at sample n * codec.frame keeps the sine continuous: at 8000 Hz, round 2
    // starts at sample 320. Restarting the phase each round would put a click at every boundary
    // and lower the tone's share.
    const auto tone = media_sine(codec.frame, 1004, codec.rate, n * codec.frame);
    // A new source is on probation for its first packet.
    const uint32_t expected = n == 0 ? TOVREK_RECEIVE_OUTCOME_DROPPED : TOVREK_RECEIVE_OUTCOME_RTP;
    ASSERT_EQ(carry(media_a, tone, media_b, at_a, now_ms), expected);
    ASSERT_EQ(carry(media_b, tone, media_a, at_b, now_ms), expected);
    uint32_t kind_a = 0, kind_b = 0;
    ASSERT_EQ(play_frame(media_a, heard_a, &kind_a), TOVREK_STATUS_OK);
    ASSERT_EQ(play_frame(media_b, heard_b, &kind_b), TOVREK_STATUS_OK);
    // The first 30 rounds, 600 ms, give the receive side and the codec time to settle, so
    // concealed frames are tolerated there. The last 10 must be decoded, and each is measured on
    // its own.
    if (n >= 30) {
      EXPECT_EQ(kind_a, TOVREK_FRAME_KIND_DECODED);
      EXPECT_EQ(kind_b, TOVREK_FRAME_KIND_DECODED);
      shares_a.push_back(media_tone_share(heard_a, 1004, codec.rate));
      shares_b.push_back(media_tone_share(heard_b, 1004, codec.rate));
    }
  }
  // Lossy codecs do not return the sine exactly, hence a share of the energy and not a comparison
  // of samples. Each frame has to pass, so one bad frame cannot hide in an average.
  for (double share : shares_a) EXPECT_GT(share, 0.8) << "heard at A";
  for (double share : shares_b) EXPECT_GT(share, 0.8) << "heard at B";
}

// The codec names become test names, so they must be unique and free of characters such as \"/\":
// L16 appears twice and is told apart by its rate.
INSTANTIATE_TEST_SUITE_P(
    EveryCodec, MediaToneTest,
    ::testing::Values(ToneCodec{"opus", "RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n", 960, 48000},
                      ToneCodec{"G722", kG722Lines, 320, 16000}, ToneCodec{"PCMU", kExportPcmuLines, 160, 8000},
                      ToneCodec{"PCMA", "RTP/AVP 8\r\n", 160, 8000}, ToneCodec{"G729", "RTP/AVP 18\r\n", 160, 8000},
                      ToneCodec{"L16_16000", "RTP/AVP 97\r\na=rtpmap:97 L16/16000\r\n", 320, 16000},
                      ToneCodec{"L16_8000", kL16Lines, 160, 8000}),
    [](const ::testing::TestParamInfo<ToneCodec>& info) { return std::string(info.param.name); });

TEST_F(MediaExportsTest, FramesCrossAtTheCallsLengthAndRate) {
  face(kExportPcmuLines);
  MediaPacketBuffers out;
  out.packet.len = 9;
  std::vector<int16_t> frame(160);
  // One sample short. The length must match exactly, and the 9 put into len stays, so no packet
  // was begun.
  EXPECT_EQ(tovrek_media_capture(media_a, 0, frame.data(), 159, &out.packet), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "a frame of this call is 160 samples and 159 were given");
  EXPECT_EQ(out.packet.len, 9u);
  // A null pointer with length 0 is reported as null and not as a wrong length, so the pointer is
  // checked first.
  EXPECT_EQ(tovrek_media_capture(media_a, 0, nullptr, 0, &out.packet), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "samples is null");

  size_t wanted = 0;
  uint32_t kind = 0;
  // This is how a host asks for the frame size: the call fails, yet `wanted` is filled in. `kind`
  // stays 0 because no frame was taken.
  EXPECT_EQ(tovrek_media_playback(media_a, nullptr, 0, &wanted, &kind), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), "a frame is 160 samples and there is room for 0");
  EXPECT_EQ(wanted, 160u);
  EXPECT_EQ(kind, 0u);
  // Nothing has arrived yet: a whole frame all the same, of made-up audio.
  std::vector<int16_t> room(200, 7);
  ASSERT_EQ(tovrek_media_playback(media_a, room.data(), room.size(), &wanted, &kind), TOVREK_STATUS_OK);
  EXPECT_TRUE(kind == TOVREK_FRAME_KIND_CONCEALED || kind == TOVREK_FRAME_KIND_COMFORT_NOISE) << kind;
  EXPECT_EQ(room[160], 7);

  struct Case {
    uint32_t rate;
    uint32_t status;
    size_t frame;
  };
  // The order matters, since each case starts from the rate the last one left. 24000 gives 480
  // samples in 20 ms; the refused 44100 leaves that 480 in place; 0 returns to the codec's own
  // 160; 48000 gives 960 and stays set for the capture below.
  for (const Case& c : {Case{24000, TOVREK_STATUS_OK, 480}, Case{44100, TOVREK_STATUS_INVALID_ARGUMENT, 480},
                        Case{0, TOVREK_STATUS_OK, 160}, Case{48000, TOVREK_STATUS_OK, 960}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(tovrek_media_set_app_rate(media_a, c.rate), c.status);
    if (c.status != TOVREK_STATUS_OK) {
      EXPECT_EQ(last_error_text(), "an application rate of 44100 Hz; it is 8000, 16000, 24000 or 48000");
    }
    EXPECT_EQ(tovrek_media_playback(media_a, nullptr, 0, &wanted, nullptr), TOVREK_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(wanted, c.frame);
  }
  // At 48000 a 960-sample frame goes out as one 20 ms PCMU packet.
  const auto tone = media_sine(960, 1004, 48000, 0);
  ASSERT_EQ(tovrek_media_capture(media_a, 0, tone.data(), tone.size(), &out.packet), TOVREK_STATUS_OK)
      << last_error_text();
  // The 960 samples are brought down by 6 to 160 at PCMU's 8000 Hz, one byte each, after a 12-byte
  // header.
  EXPECT_EQ(out.packet.len, 12u + 160u);
}

TEST_F(MediaExportsTest, APairMixesAtOneFrameLengthAndItsCodecsRate) {
  face(kExportPcmuLines);
  const TovrekHandle wide = media_of(add_media_call(3, 41004, 41006, kG722Lines, kG722Lines));
  const TovrekHandle a_again = media_of(call_a);
  std::vector<int16_t> mic(160, 1000), local(160, 0);
  MediaPacketBuffers to_a, to_b;
  // to_a and to_b follow the order of the arguments, not the calls of the same letter: to_a is x's
  // datagram, even when x is media_b.
  auto mix = [&](TovrekHandle x, TovrekHandle y) {
    return tovrek_media_mix(x, y, 0, mic.data(), mic.size(), local.data(), local.size(), &to_a.packet, &to_b.packet);
  };
  struct Case {
    const char* what;
    TovrekHandle x, y;
    uint32_t status;
    std::string_view text;
  };
  // The first two cases are busy because both sides are one call whose session would be entered
  // twice, whichever handles name it. In the third, mic and local suit PCMU's 160 samples, but
  // G722's frame is 320.
  const std::vector<Case> cases{
      {"one handle twice", media_a, media_a, TOVREK_STATUS_BUSY, kMediaReentryText},
      {"two handles of one call", media_a, a_again, TOVREK_STATUS_BUSY, kMediaReentryText},
      {"PCMU with G722", media_a, wide, TOVREK_STATUS_INVALID_ARGUMENT,
       "a frame of this pair is 160 samples, mic was 160 and local 160, or the two calls no longer agree on a frame "
       "length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mix(c.x, c.y), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }
  ASSERT_EQ(tovrek_media_set_app_rate(media_b, 16000), TOVREK_STATUS_OK);
  EXPECT_EQ(mix(media_a, media_b), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(),
            "a pair is mixed at its codec's rate, and one of these calls has an application rate of its own: set it "
            "back to 0, or mix the calls in a local conference, which takes any rate");
  // 8000 is PCMU's own rate, so setting it explicitly counts as having no rate apart from the
  // codec's, and the pair mixes again without going back to 0.
  ASSERT_EQ(tovrek_media_set_app_rate(media_b, 8000), TOVREK_STATUS_OK);
  // Either order of the handles: each call gets its own datagram.
  for (auto [x, y] : {std::pair{media_a, media_b}, std::pair{media_b, media_a}}) {
    ASSERT_EQ(mix(x, y), TOVREK_STATUS_OK) << last_error_text();
    // A's datagram goes to its far end at 41002 and B's to 41000, so swapping the handles must
    // swap the destinations as well.
    EXPECT_EQ(to_a.where(), x == media_a ? "127.0.0.1:41002" : "127.0.0.1:41000");
    EXPECT_EQ(to_b.where(), x == media_a ? "127.0.0.1:41000" : "127.0.0.1:41002");
    EXPECT_EQ(to_a.packet.len, 172u);
    EXPECT_EQ(to_b.packet.len, 172u);
  }
}

// What the processor saw, and what it writes when it is told to.
struct ProcessorLog {
  // The structs are copied but the samples behind their pointers are not, so after the callback
  // the tests look only at sizes, flags and whether a pointer is null.
  std::vector<TovrekProcessorFrame> frames;
  std::optional<int16_t> write;   // the next frame's replacement, once
  TovrekHandle call_back = TOVREK_HANDLE_NONE;  // a media entry point to try from inside
  TovrekHandle stack = TOVREK_HANDLE_NONE;      // and a stack one
  TovrekHandle stack_call = TOVREK_HANDLE_NONE;
  // Filled in step with inside_texts, one entry for each call tried from inside: the media call
  // first, then the stack one if both are set.
  std::vector<uint32_t> inside_statuses;
  std::vector<std::string> inside_texts;
};

// Runs on the thread that is in the frame, while the library is still working on it. The log
// passed as user_data has to live until the processor is replaced or detached.
void log_processor_frame(const TovrekProcessorFrame* frame, void* user_data) {
  auto* log = static_cast<ProcessorLog*>(user_data);
  log->frames.push_back(*frame);
  // A reset frame has a null `out`, so filling it must be ruled out first. The value is used once:
  // later frames write nothing unless the test sets it again.
  if (frame->reset == 0 && log->write) {
    std::fill(frame->out, frame->out + frame->out_len, *log->write);
    log->write.reset();
  }
  if (log->call_back != TOVREK_HANDLE_NONE) {
    // 960 samples hold a 20 ms frame at the highest application rate, so a refusal here cannot be
    // about room. The text is read straight after the call, before the stack call below replaces
    // it.
    std::vector<int16_t> out(960);
    log->inside_statuses.push_back(tovrek_media_playback(log->call_back, out.data(), out.size(), nullptr, nullptr));
    log->inside_texts.push_back(last_error_text());
  }
  if (log->stack != TOVREK_HANDLE_NONE) {
    TovrekHandle media = TOVREK_HANDLE_NONE;
    log->inside_statuses.push_back(tovrek_call_media(log->stack, log->stack_call, &media));
    log->inside_texts.push_back(last_error_text());
  }
}

// The samples of an L16 packet.
std::vector<int16_t> l16_samples(const MediaPacketBuffers& packet) {
  std::vector<int16_t> out;
  // Skips the 12-byte header and joins two bytes per sample, high byte first, as L16 sends them.
  // Testing i + 1 keeps the last read in bounds if the length is odd.
  for (size_t i = 12; i + 1 < packet.packet.len; i += 2)
    out.push_back(static_cast<int16_t>((packet.data[i] << 8) | packet.data[i + 1]));
  return out;
}

TEST_F(MediaExportsTest, TheProcessorReplacesEachFrameAndForgetsOnReset) {
  face(kL16Lines);
  ProcessorLog log;
  EXPECT_EQ(tovrek_media_attach_processor(media_a, nullptr, &log), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "callback is null: there is nothing to attach");
  ASSERT_EQ(tovrek_media_attach_processor(media_a, log_processor_frame, &log), TOVREK_STATUS_OK);

  const std::vector<int16_t> captured(160, 500);
  // Sends the same 500s each time, so whatever differs in the returned packet comes from the
  // processor. Passing nullopt makes the callback leave `out` untouched.
  auto send = [&](std::optional<int16_t> write) {
    log.write = write;
    MediaPacketBuffers out;
    EXPECT_EQ(tovrek_media_capture(media_a, 0, captured.data(), captured.size(), &out.packet), TOVREK_STATUS_OK);
    return l16_samples(out);
  };
  // A processor that writes nothing does not let the captured audio through: it gets silence
  // before its first replacement, and that replacement repeated afterwards. The 500s never reach
  // the wire while it is attached.
  EXPECT_EQ(send(std::nullopt), std::vector<int16_t>(160, 0));  // nothing written: zeros
  EXPECT_EQ(send(int16_t{1234}), std::vector<int16_t>(160, 1234));
  EXPECT_EQ(send(std::nullopt), std::vector<int16_t>(160, 1234));  // the last replacement again
  ASSERT_EQ(log.frames.size(), 3u);
  const TovrekProcessorFrame& frame = log.frames[0];
  EXPECT_EQ(frame.size, 64u);
  EXPECT_EQ(frame.reset, 0u);
  EXPECT_EQ(frame.near_end_len, 160u);
  EXPECT_EQ(frame.far_end_len, 160u);
  EXPECT_EQ(frame.out_len, 160u);

  // Starts at 9 so that the 1, meaning a processor was attached, is seen to be written. The reset
  // calls the processor once more, which makes it entry 3 of the log.
  uint32_t was = 9;
  ASSERT_EQ(tovrek_media_reset_processor(media_a, &was), TOVREK_STATUS_OK);
  EXPECT_EQ(was, 1u);
  ASSERT_EQ(log.frames.size(), 4u);
  const TovrekProcessorFrame& reset = log.frames[3];
  EXPECT_EQ(reset.size, 64u);
  EXPECT_EQ(reset.reset, 1u);
  EXPECT_EQ(reset.near_end, nullptr);
  EXPECT_EQ(reset.far_end, nullptr);
  EXPECT_EQ(reset.out, nullptr);
  EXPECT_EQ(reset.near_end_len + reset.far_end_len + reset.out_len, 0u);
  EXPECT_EQ(send(std::nullopt), std::vector<int16_t>(160, 1234));  // the replacement outlives a reset

  ASSERT_EQ(tovrek_media_detach_processor(media_a, &was), TOVREK_STATUS_OK);
  EXPECT_EQ(was, 1u);
  // With no processor left, both calls still succeed and report 0, so a host can detach or reset
  // without tracking whether one is attached. The out pointer is optional.
  for (auto change : {tovrek_media_detach_processor, tovrek_media_reset_processor}) {
    was = 9;
    EXPECT_EQ(change(media_a, &was), TOVREK_STATUS_OK);
    EXPECT_EQ(was, 0u);
    EXPECT_EQ(change(media_a, nullptr), TOVREK_STATUS_OK);
  }
  // Three frames, one reset, one more frame: 5. The detach itself and the calls after it added
  // none.
  EXPECT_EQ(log.frames.size(), 5u);
  EXPECT_EQ(send(std::nullopt), captured);
}

TEST_F(MediaExportsTest, AReplacedOrDetachedProcessorIsNeverCalledAgain) {
  face(kL16Lines);
  // On the heap so that it can be freed while the session lives on, which is what a host may do
  // with its own data once another processor has taken over.
  auto* first = new ProcessorLog;
  ProcessorLog second;
  ASSERT_EQ(tovrek_media_attach_processor(media_a, log_processor_frame, first), TOVREK_STATUS_OK);
  const std::vector<int16_t> captured(160, 500);
  MediaPacketBuffers out;
  ASSERT_EQ(tovrek_media_capture(media_a, 0, captured.data(), captured.size(), &out.packet), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_media_attach_processor(media_a, log_processor_frame, &second), TOVREK_STATUS_OK);
  EXPECT_EQ(first->frames.size(), 1u);  // no reset frame for the one replaced
  delete first;                          // the sanitizer sees any later use
  ASSERT_EQ(tovrek_media_capture(media_a, 20, captured.data(), captured.size(), &out.packet), TOVREK_STATUS_OK);
  EXPECT_EQ(second.frames.size(), 1u);

  auto* detached = new ProcessorLog;
  ASSERT_EQ(tovrek_media_attach_processor(media_b, log_processor_frame, detached), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_media_detach_processor(media_b, nullptr), TOVREK_STATUS_OK);
  // Freed as soon as the detach returns. The capture and the reset that follow would both reach
  // for it if the session had kept the pointer.
  delete detached;
  ASSERT_EQ(tovrek_media_capture(media_b, 0, captured.data(), captured.size(), &out.packet), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_media_reset_processor(media_b, nullptr), TOVREK_STATUS_OK);
}

TEST_F(MediaExportsTest, ACallbackCannotWaitOnItsOwnFrame) {
  face(kExportPcmuLines);
  ProcessorLog log;
  // The processor sits on A but asks for B, whose media is idle: the refusal is for where the
  // thread is, not for B being in use.
  log.call_back = media_b;  // any call's media
  log.stack = handle;
  log.stack_call = call_b;
  ASSERT_EQ(tovrek_media_attach_processor(media_a, log_processor_frame, &log), TOVREK_STATUS_OK);
  const std::vector<int16_t> captured(160, 0);
  MediaPacketBuffers out;
  ASSERT_EQ(tovrek_media_capture(media_a, 0, captured.data(), captured.size(), &out.packet), TOVREK_STATUS_OK);
  ASSERT_EQ(log.inside_statuses.size(), 2u);
  EXPECT_EQ(log.inside_statuses[0], TOVREK_STATUS_BUSY);
  EXPECT_EQ(log.inside_texts[0], kMediaInsideFrameText);
  EXPECT_EQ(log.inside_statuses[1], TOVREK_STATUS_BUSY);
  EXPECT_EQ(log.inside_texts[1],
            "this thread is inside a frame of a call on this stack, and the stack's work may need that call's media: "
            "call into the stack once the frame is done");

  // A negotiation the stack applies resets the processor from the stack's
  // side, outside any media frame: the call's own media refuses re-entry
  // instead of waiting on the mutex this thread holds.
  log.frames.clear();
  log.inside_statuses.clear();
  log.inside_texts.clear();
  log.call_back = media_a;
  // This thread is about to hold the stack's mutex itself, so the callback must not try the stack
  // as well.
  log.stack = TOVREK_HANDLE_NONE;
  {
    auto guard = stack->stack_mutex().try_lock();
    session::MediaTables& tables = StackInternals::engine(stack->inner().stack).media;
    // Call 1 is call_a, the one with the processor. Its filed descriptions are negotiated again so
    // that the session is set up with terms it already has.
    const session::CallEntry& entry = tables.media_calls.at(1);
    auto negotiated = core::sdp::MediaDescription::negotiated(*entry.local_description, *entry.remote_description, 0);
    // Two layers to check: whether the negotiation succeeded, and whether it yielded any media.
    // Hence the double dereference below.
    ASSERT_TRUE(negotiated && *negotiated);
    session::media_session_create(tables, 1, **negotiated, {}, {}, stack->clock().base, std::nullopt);
  }
  ASSERT_EQ(log.frames.size(), 1u);
  EXPECT_EQ(log.frames[0].reset, 1u);
  ASSERT_EQ(log.inside_statuses.size(), 1u);
  // No frame is running this time, so the thread-wide refusal does not apply; the call's own
  // re-entry check has to catch it, and the text tells the two apart.
  EXPECT_EQ(log.inside_statuses[0], TOVREK_STATUS_BUSY);
  EXPECT_EQ(log.inside_texts[0], kMediaReentryText);
}

// Only a failure unwinding out of a frame poisons the session's mutex; work
// that reports an error leaves it as it was.
TEST_F(MediaExportsTest, OnlyAFailureUnwindingOutOfAFramePoisonsTheSession) {
  face(kExportPcmuLines);
  // Looks at the mutex behind a handle without locking it. The entry only refers to the session
  // weakly, so it is taken up for the look, and a handle or session that is gone reads as not
  // poisoned.
  const auto poisoned = [](TovrekHandle media) {
    auto shared = call_media_entries().with_current(
        media, [](const CallMediaEntry& entry) noexcept { return entry.session.lock(); });
    return shared && *shared && (*shared)->poisoned();
  };
  const std::vector<int16_t> frame(160, 0);
  MediaPacketBuffers out;
  EXPECT_EQ(tovrek_media_capture(media_a, 0, frame.data(), 7, &out.packet), TOVREK_STATUS_INVALID_ARGUMENT);
  // run_export with enter_media is the path an export takes, used here with a body of the test's
  // own. An error returned as a value leaves the session's lock in the ordinary way.
  EXPECT_EQ(run_export([&]() -> Result<void, ApiError> {
              return enter_media(media_a, std::nullopt,
                                 [](session::MediaSession&, const MediaFrameContext&) -> Result<void, ApiError> {
                                   return make_unexpected(ApiError(TovrekStatus::WrongState, "not now"));
                                 });
            }),
            TOVREK_STATUS_WRONG_STATE);
  EXPECT_FALSE(poisoned(media_a));

  EXPECT_EQ(run_export([&]() -> Result<void, ApiError> {
              return enter_media(media_a, std::nullopt,
                                 [](session::MediaSession&, const MediaFrameContext&) -> Result<void, ApiError> {
                                   // An exception leaves the body while the session is locked,
                                   // which poisons the mutex. run_export turns it into the PANIC
                                   // status, so it does not cross the C boundary.
                                   throw std::logic_error("broken invariant");
                                 });
            }),
            TOVREK_STATUS_PANIC);
  EXPECT_TRUE(poisoned(media_a));
  // The mark belongs to one session: the other call of the same stack is not affected.
  EXPECT_FALSE(poisoned(media_b));
  // The poisoned mutex is taken all the same.
  EXPECT_EQ(tovrek_media_capture(media_a, 20, frame.data(), frame.size(), &out.packet), TOVREK_STATUS_OK)
      << last_error_text();
}

TEST(MediaCapabilities, MediaSrtpAndTheProcessorAreClaimed) {
  TovrekCapabilities capabilities{};
  // The caller states the size of its struct before the call. The rest starts zeroed, so a feature
  // bit found set afterwards was put there by the library.
  capabilities.size = sizeof capabilities;
  ASSERT_EQ(tovrek_capabilities(&capabilities), TOVREK_STATUS_OK);
  for (uint32_t feature : {TOVREK_FEATURE_MEDIA, TOVREK_FEATURE_SRTP, TOVREK_FEATURE_FRAME_PROCESSOR})
    EXPECT_NE(capabilities.features & feature, 0u) << feature;
}

}  // namespace
}  // namespace tovrek::ffi
