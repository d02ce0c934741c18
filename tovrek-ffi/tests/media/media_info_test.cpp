// What a call's media tells the host about itself: its negotiated media and
// statistics, its codec, path and encryption records, through the exports
// on calls filed with two descriptions facing each other on loopback.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scratch.hpp"
#include "tovrek-ffi/tests/support/media_fixture.hpp"
#include "tovrek/tests/record_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::MediaPacketBuffers;

// Runs the media query exports on calls filed from pairs of SDP descriptions and compares the
// structs, statuses and error texts they give back with exact expected values. A test files a call
// from an id, two ports and each end's media line from the profile onwards, turns it into a media
// handle, then hands that handle to the export. The caller's struct has to carry its own size on
// the way in, which is why the fixture's helpers set it before calling. Error text is read
// straight after the call it belongs to, before another export runs. Where two ends must talk, the
// test itself carries the packets from one handle to the other.
const std::string kInfoPcmuLines = "RTP/AVP 0\r\n";
const std::string kOpusLines = "RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n";

// Each end of an SDES call offers its own key.
std::string suite_sdes_lines(std::string_view suite, std::string_view key) {
  // Payload type 0 keeps the codec at PCMU, so an SDES call differs from a clear one in its keying
  // and not in its rates or frame size.
  return fmt::format("RTP/SAVP 0\r\na=crypto:1 {} inline:{}\r\n", suite, key);
}
using testing::kMediaSdesKeyA;
using testing::kMediaSdesKeyB;

// Every member but size, in order, for comparisons that ignore padding.
std::vector<uint64_t> info_fields(const TovrekMediaInfo& i) {
  // gtest reports the differing element by index, so this order is the key to a failure: 3 is
  // sample_rate, 12 is secured, 20 is reserved. A member missing from this list would go
  // uncompared in the table of agreed descriptions.
  return {i.codec,     i.payload_type, i.clock_rate,  i.sample_rate, i.frame_ms,  i.frame_samples,
          i.direction, i.sending,      i.receiving,   i.has_dtmf,    i.dtmf_payload_type, i.rtcp,
          i.secured,   i.recording,    i.recorded_ms, i.stalled,     i.has_text,  i.feedback,
          i.generic_nack, i.reduced_size, i.reserved};
}

class MediaInfoTest : public testing::MediaStackFixture {
 protected:
  TovrekMediaInfo info_of(TovrekHandle media) {
    TovrekMediaInfo info{};
    // Sizes below the struct's own are refused, so this must be set before the call.
    info.size = sizeof info;
    EXPECT_EQ(tovrek_media_info(media, &info), TOVREK_STATUS_OK) << last_error_text();
    return info;
  }
  // Expects exactly one encrypted-stream record, which is what makes index 0 the whole answer. The
  // checks are EXPECTs because a function that returns a value cannot use ASSERT; a failure is
  // recorded and the caller still gets a struct.
  TovrekStreamEncryption encryption_of(TovrekHandle media) {
    size_t count = 0;
    EXPECT_EQ(tovrek_media_encryption_count(media, &count), TOVREK_STATUS_OK);
    EXPECT_EQ(count, 1u);
    TovrekStreamEncryption e{};
    e.size = sizeof e;
    EXPECT_EQ(tovrek_media_encryption_at(media, 0, &e), TOVREK_STATUS_OK) << last_error_text();
    return e;
  }
};

// An output export run on a caller's struct of `size` bytes, its status.
using StructExport = std::function<uint32_t(TovrekHandle, void*)>;

// The name is also the prefix of the export's error texts, and the void pointer lets one loop pass
// raw byte buffers of chosen lengths to exports with different struct types.
struct OutputStruct {
  const char* name;
  size_t size;
  StructExport call;
};

// Sizes are written as literals rather than sizeof, so a change of layout shows up against the
// static_asserts in the test instead of moving the expectation along with it.
const std::vector<OutputStruct>& output_structs() {
  static const std::vector<OutputStruct> all{
      {"tovrek_media_info", 104,
       [](TovrekHandle m, void* p) { return tovrek_media_info(m, static_cast<TovrekMediaInfo*>(p)); }},
      {"tovrek_stream_stats", 328,
       [](TovrekHandle m, void* p) { return tovrek_media_statistics(m, 0, static_cast<TovrekStreamStats*>(p)); }},
      {"tovrek_codec_candidate", 24,
       [](TovrekHandle m, void* p) {
         return tovrek_media_codec_candidate_at(m, 0, static_cast<TovrekCodecCandidate*>(p));
       }},
      {"tovrek_stream_encryption", 32,
       [](TovrekHandle m, void* p) {
         return tovrek_media_encryption_at(m, 0, static_cast<TovrekStreamEncryption*>(p));
       }},
  };
  return all;
}

TEST_F(MediaInfoTest, OutputStructsAreCheckedFirstAndWrittenWhole) {
  static_assert(sizeof(TovrekMediaInfo) == 104 && sizeof(TovrekStreamStats) == 328);
  static_assert(sizeof(TovrekCodecCandidate) == 24 && sizeof(TovrekStreamEncryption) == 32);
  const TovrekHandle call = add_media_call(1, 41000, 41002, kInfoPcmuLines, kInfoPcmuLines);
  const TovrekHandle media = media_of(call);
  // A second handle on the same call. Releasing it leaves the first one working, so the loop has a
  // live and a stale handle to the same media.
  const TovrekHandle released = media_of(call);
  ASSERT_EQ(tovrek_media_release(released), TOVREK_STATUS_OK);
  // The fixture files the call without a negotiation's codec list: index 0 is past it.
  const std::set<std::string> without_record{"tovrek_codec_candidate"};
  for (const OutputStruct& s : output_structs()) {
    SCOPED_TRACE(s.name);
    // A null struct is refused before the handle, which is gone.
    EXPECT_EQ(s.call(released, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), std::string(s.name) + " is null");
    struct SizeCase {
      size_t size;
      uint32_t status;
      std::string text;
    };
    // Two refusals with different texts: one byte short, such as 103 for the 104-byte info, and a
    // size too large to belong to any version.
    const std::vector<SizeCase> sizes{
        {s.size - 1, TOVREK_STATUS_UNSUPPORTED_VERSION,
         fmt::format("{} says it is {} bytes and this build needs at least {}", s.name, s.size - 1, s.size)},
        {65537, TOVREK_STATUS_UNSUPPORTED_VERSION,
         fmt::format("{} says it is 65537 bytes, which is not a size any version of it has", s.name)},
    };
    for (const SizeCase& c : sizes) {
      // The 0xAB fill marks bytes the export has not touched, and the buffer is really as long as
      // the size it claims.
      std::vector<uint8_t> bytes(std::max<size_t>(c.size, 8), 0xAB);
      // The size is the leading member of these structs, so writing it at offset 0 is enough to
      // make the raw bytes a caller's struct.
      std::memcpy(bytes.data(), &c.size, sizeof c.size);
      EXPECT_EQ(s.call(media, bytes.data()), c.status);
      EXPECT_EQ(last_error_text(), c.text);
      // Byte 8 is the first one after the eight-byte size, where a write to the body would begin.
      EXPECT_EQ(bytes[8], 0xAB) << "left as it was";
    }
    // A larger caller's struct: this build's bytes, its size, and zeros past it.
    std::vector<uint8_t> bytes(200, 0xAB);
    const size_t caller_size = 200;
    std::memcpy(bytes.data(), &caller_size, sizeof caller_size);
    // The oversized struct passes its size check and the call then fails on the index. The last
    // byte keeps its fill, which shows that the zeroing of the tail does not happen on failure.
    if (without_record.contains(s.name)) {
      EXPECT_EQ(s.call(media, bytes.data()), TOVREK_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(last_error_text(), "there is no candidate 0; this call had 0 in the running");
      EXPECT_EQ(bytes[199], 0xAB);
      continue;
    }
    // 200 bytes exceed the 104 and 32 byte structs but not the statistics, whose buffer becomes
    // 328 + 72 = 400. Refilling wipes the size stored above, so it is written again below.
    if (s.size > bytes.size()) bytes.assign(s.size + 72, 0xAB);
    const size_t larger = bytes.size();
    std::memcpy(bytes.data(), &larger, sizeof larger);
    ASSERT_EQ(s.call(media, bytes.data()), TOVREK_STATUS_OK) << last_error_text();
    size_t written = 0;
    std::memcpy(&written, bytes.data(), sizeof written);
    // The export replaces the caller's size with its own: 200 goes in for the info struct and 104
    // comes out.
    EXPECT_EQ(written, s.size);
    // For the info struct this covers bytes 104 to 199, for the statistics 328 to 399.
    for (size_t i = s.size; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    // The buffer now holds a size the export accepts, so the stale handle is what is left to
    // refuse.
    EXPECT_EQ(s.call(released, bytes.data()), TOVREK_STATUS_STALE_HANDLE);
  }
}

TEST_F(MediaInfoTest, InfoTellsWhatTheTwoDescriptionsAgreed) {
  struct Case {
    const char* what;
    std::string ours, theirs;
    TovrekMediaInfo expected;  // every member but size compared
  };
  // Builds the common expectation: a 20 ms frame, both directions running and RTCP on its own
  // port. Samples follow the sample rate and not the clock, so G722 has 16000 * 20 / 1000 = 320
  // although its clock is 8000. Members not set here stay 0 and are compared as 0.
  auto info = [](uint32_t codec, uint32_t pt, uint32_t clock, uint32_t rate, size_t samples) {
    TovrekMediaInfo i{};
    i.codec = codec;
    i.payload_type = pt;
    i.clock_rate = clock;
    i.sample_rate = rate;
    i.frame_ms = 20;
    i.frame_samples = samples;
    i.direction = TOVREK_DIRECTION_SENDRECV;
    i.sending = i.receiving = 1;
    i.rtcp = TOVREK_RTCP_SEPARATE;
    return i;
  };
  std::vector<Case> cases{
      {"opus at its own rate", kOpusLines, kOpusLines, info(TOVREK_CODEC_OPUS, 111, 48000, 48000, 960)},
      {"G722's clock is not its rate", "RTP/AVP 9\r\n", "RTP/AVP 9\r\n", info(TOVREK_CODEC_G722, 9, 8000, 16000, 320)},
  };
  {
    Case events{"telephone events on the peer's number",
                "RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
                "RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\n", info(TOVREK_CODEC_PCMU, 0, 8000, 8000, 160)};
    // Our description maps the events to 101 and the peer's to 96; the peer's number is the one
    // reported.
    events.expected.has_dtmf = 1;
    events.expected.dtmf_payload_type = 96;
    cases.push_back(events);
  }
  {
    Case held{"the far end only receives, on one port", kInfoPcmuLines + "a=rtcp-mux\r\n",
              kInfoPcmuLines + "a=rtcp-mux\r\na=recvonly\r\n", info(TOVREK_CODEC_PCMU, 0, 8000, 8000, 160)};
    // The far end's recvonly is seen from this side as sendonly, so sending keeps the 1 set by the
    // helper while receiving drops to 0.
    held.expected.direction = TOVREK_DIRECTION_SENDONLY;
    held.expected.receiving = 0;
    held.expected.rtcp = TOVREK_RTCP_MUX;
    cases.push_back(held);
  }
  {
    // Feedback attributes on the plain profile agree nothing.
    const std::string lines = "RTP/AVP 0\r\na=rtcp-fb:* nack\r\na=rtcp-rsize\r\n";
    cases.push_back({"feedback lines without RTP/AVPF", lines, lines, info(TOVREK_CODEC_PCMU, 0, 8000, 8000, 160)});
  }
  {
    Case sdes{"SDES", suite_sdes_lines("AES_CM_128_HMAC_SHA1_80", kMediaSdesKeyA),
              suite_sdes_lines("AES_CM_128_HMAC_SHA1_80", kMediaSdesKeyB), info(TOVREK_CODEC_PCMU, 0, 8000, 8000, 160)};
    sdes.expected.secured = 1;
    cases.push_back(sdes);
  }
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each call takes two even ports and the next starts four higher: id 1 gets 41004 and 41006,
    // id 2 gets 41008 and 41010. The port is worked out before id is incremented in the call
    // below.
    const uint16_t port = static_cast<uint16_t>(41000 + 4 * id);
    const TovrekHandle media = media_of(add_media_call(id++, port, static_cast<uint16_t>(port + 2), c.ours, c.theirs));
    const TovrekMediaInfo got = info_of(media);
    // Checked apart because info_fields leaves size out.
    EXPECT_EQ(got.size, 104u);
    EXPECT_EQ(info_fields(got), info_fields(c.expected));
  }
}

TEST_F(MediaInfoTest, TheApplicationRateSetsTheFramesTheHostExchanges) {
  const TovrekHandle media = media_of(add_media_call(1, 41000, 41002, kOpusLines, kOpusLines));
  struct Case {
    uint32_t set;
    uint32_t rate;
    size_t samples;
  };
  // Zero goes last so that there is an earlier override to undo: it brings back the codec's own
  // 48000. The frame stays 20 ms, so 16000 gives 320 samples and 8000 gives 160, while the RTP
  // clock does not move.
  for (const Case& c : {Case{16000, 16000, 320}, Case{8000, 8000, 160}, Case{0, 48000, 960}}) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(tovrek_media_set_app_rate(media, c.set), TOVREK_STATUS_OK) << last_error_text();
    const TovrekMediaInfo info = info_of(media);
    EXPECT_EQ(info.sample_rate, c.rate);
    EXPECT_EQ(info.frame_samples, c.samples);
    EXPECT_EQ(info.clock_rate, 48000u);
    // Exactly what playback fills.
    std::vector<int16_t> frame(2000);
    size_t filled = 0;
    // The buffer has room for 2000 samples, more than any case needs, so the filled count comes
    // from the frame size and not from the capacity.
    ASSERT_EQ(tovrek_media_playback(media, frame.data(), frame.size(), &filled, nullptr), TOVREK_STATUS_OK);
    EXPECT_EQ(filled, c.samples);
  }
}

TEST_F(MediaInfoTest, StatisticsCountWhatCrossedAndTakeAnyClockReading) {
  const TovrekHandle a = media_of(add_media_call(1, 41000, 41002, kInfoPcmuLines, kInfoPcmuLines));
  // The ports are those of the first call swapped, so each call is the other's far end and the
  // source address given to receive matches what this one expects.
  const TovrekHandle b = media_of(add_media_call(2, 41002, 41000, kInfoPcmuLines, kInfoPcmuLines));
  const std::string from = "127.0.0.1:41000";
  std::vector<int16_t> frame(160);
  for (uint64_t n = 0; n < 5; ++n) {
    // The offset n * 160 continues the sine across frames instead of restarting it at each one.
    frame = testing::media_sine(160, 1004, 8000, n * 160);
    MediaPacketBuffers out;
    ASSERT_EQ(tovrek_media_capture(a, n * 20, frame.data(), frame.size(), &out.packet), TOVREK_STATUS_OK);
    ASSERT_EQ(tovrek_media_receive(b, out.data.data(), out.packet.len, from.data(), from.size(), n * 20, nullptr),
              TOVREK_STATUS_OK);
  }
  TovrekStreamStats sent{}, received{};
  sent.size = received.size = sizeof sent;
  ASSERT_EQ(tovrek_media_statistics(a, 100, &sent), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_media_statistics(b, 130, &received), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(sent.size, 328u);
  EXPECT_EQ(sent.codec, TOVREK_CODEC_PCMU);
  EXPECT_EQ(sent.packets_sent, 5u);
  // PCMU takes one byte per sample, so a 20 ms frame is 160 octets; the count is payload without
  // RTP headers.
  EXPECT_EQ(sent.octets_sent, 5u * 160u);
  EXPECT_GE(received.packets_received, 4u);
  EXPECT_EQ(received.silent_for_ms, 50u);  // the last packet arrived at 80
  EXPECT_EQ(received.has_round_trip, 0u);
  // No last reading to keep: an earlier one is taken.
  EXPECT_EQ(tovrek_media_statistics(b, 0, &received), TOVREK_STATUS_OK);
}

TEST_F(MediaInfoTest, InfoFollowsAFileRecordingFromStartToStop) {
  const TovrekHandle media = media_of(add_media_call(1, 41000, 41002, kInfoPcmuLines, kInfoPcmuLines));
  tovrek::testing::ScratchDir dir{"media-info-record"};
  {
    // The call is reached by its id to start the recorder on its session. The lock is a temporary
    // that ends with the assertion, so it is not held while the exports run.
    auto shared = session_of(1);
    ASSERT_TRUE(shared);
    ASSERT_TRUE(session::MediaSession::lock(*shared)->record_start(engine::testing::open_record_file(dir.path("a.wav")),
                                                                   record::RecordingOptions{}));
  }
  std::vector<int16_t> frame(160, 1000);
  for (uint64_t n = 0; n < 5; ++n) {
    MediaPacketBuffers out;
    ASSERT_EQ(tovrek_media_capture(media, n * 20, frame.data(), frame.size(), &out.packet), TOVREK_STATUS_OK);
    // Playback writes into the buffer that capture reads, so later periods capture what playback
    // left there. That does not matter here, since the test checks the recorded length and not the
    // sound.
    ASSERT_EQ(tovrek_media_playback(media, frame.data(), frame.size(), nullptr, nullptr), TOVREK_STATUS_OK);
  }
  TovrekMediaInfo info = info_of(media);
  EXPECT_EQ(info.recording, 1u);
  // Five periods of 20 ms, each run in both directions, count as 100 ms and not 200.
  EXPECT_EQ(info.recorded_ms, 100u);
  {
    auto shared = session_of(1);
    ASSERT_TRUE(session::MediaSession::lock(*shared)->record_stop());
  }
  info = info_of(media);
  EXPECT_EQ(info.recording, 0u);
  // Stopping brings the length back to 0; the final duration is not kept in the info.
  EXPECT_EQ(info.recorded_ms, 0u);
}

TEST_F(MediaInfoTest, EncryptionRecordsFollowTheKeying) {
  const std::string dtls =
      "UDP/TLS/RTP/SAVP 0\r\na=rtcp-mux\r\na=fingerprint:sha-256 "
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n";
  const TovrekHandle clear = media_of(add_media_call(1, 41000, 41002, kInfoPcmuLines, kInfoPcmuLines));
  const TovrekHandle keyed =
      media_of(add_media_call(2, 41004, 41006, suite_sdes_lines("AES_CM_128_HMAC_SHA1_32", kMediaSdesKeyA),
                              suite_sdes_lines("AES_CM_128_HMAC_SHA1_32", kMediaSdesKeyB)));
  // Filed through the support function directly because this call needs the extra setup argument.
  // No handshake is run, so it stays waiting for its keys.
  auto waiting_call = testing::file_media_call(*stack, 3, 41008, 41010, dtls + "a=setup:actpass\r\n",
                                               dtls + "a=setup:passive\r\n", "actpass");
  ASSERT_TRUE(waiting_call);
  const TovrekHandle waiting = media_of(*waiting_call);
  struct Case {
    const char* what;
    TovrekHandle media;
    std::array<uint32_t, 5> fields;  // encrypted, key_exchange, suite, authenticated, awaiting_keys
  };
  const std::vector<Case> cases{
      {"in clear", clear, {0, TOVREK_KEY_EXCHANGE_NONE, 0, 0, 0}},
      // SDES is only as authentic as the signalling that carried the key.
      {"SDES", keyed, {1, TOVREK_KEY_EXCHANGE_SDES, TOVREK_SRTP_SUITE_AES_CM_128_HMAC_SHA1_32, 0, 0}},
      {"DTLS-SRTP before its handshake", waiting, {0, TOVREK_KEY_EXCHANGE_DTLS_SRTP, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TovrekStreamEncryption e = encryption_of(c.media);
    EXPECT_EQ(e.size, 32u);
    EXPECT_EQ(e.media, TOVREK_MEDIA_KIND_AUDIO);
    EXPECT_EQ((std::array<uint32_t, 5>{e.encrypted, e.key_exchange, e.suite, e.authenticated, e.awaiting_keys}),
              c.fields);
    // Secured follows the negotiated key exchange, not the keys in hand: the DTLS-SRTP call
    // reports 1 here while its encrypted field is still 0.
    EXPECT_EQ(info_of(c.media).secured, c.fields[1] == TOVREK_KEY_EXCHANGE_NONE ? 0u : 1u);
  }
  TovrekStreamEncryption past{};
  past.size = sizeof past;
  // A marker value: the refused index must leave the caller's struct as it was.
  past.media = 9;
  EXPECT_EQ(tovrek_media_encryption_at(clear, 1, &past), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "index 1 is past the 1 streams there are");
  EXPECT_EQ(past.media, 9u);
}

TEST_F(MediaInfoTest, ListsRefuseWithoutARecordAndCountZeroWithoutIce) {
  const TovrekHandle media = media_of(add_media_call(1, 41000, 41002, kInfoPcmuLines, kInfoPcmuLines));
  using Count = ::TovrekStatus (*)(TovrekHandle, size_t*);
  // The three count exports share one signature, so the same two refusals are checked on each: a
  // null output with a good handle, then no handle with a good output, which keeps its 99.
  for (Count count : {tovrek_media_codec_candidate_count, tovrek_media_path_candidate_count,
                      tovrek_media_encryption_count}) {
    EXPECT_EQ(count(media, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), "out_count is null");
    size_t n = 99;
    EXPECT_EQ(count(TOVREK_HANDLE_NONE, &n), TOVREK_STATUS_INVALID_HANDLE);
    EXPECT_EQ(n, 99u);
  }
  // Starts at 99 so that the 0 below must have been written by the export.
  size_t paths = 99;
  ASSERT_EQ(tovrek_media_path_candidate_count(media, &paths), TOVREK_STATUS_OK);
  EXPECT_EQ(paths, 0u);
  testing::PathCandidateBuffers path;
  EXPECT_EQ(tovrek_media_path_candidate_at(media, 0, &path.record), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "there is no path 0; this call's agent tried 0");
}

TEST_F(MediaInfoTest, APathStructIsReadBeforeTheHandle) {
  static_assert(sizeof(TovrekPathCandidate) == 88);
  std::array<char, 64> buffer{};
  struct Case {
    const char* what;
    // Alters a struct that is otherwise valid, or the eight bytes after it. An empty function
    // stands for passing a null struct.
    std::function<void(std::vector<uint8_t>&, TovrekPathCandidate&)> set;
    uint32_t status;
    std::string text;
  };
  // The cases follow one after another through the checks, each passing those before it. A size of
  // 96 claims 96 - 88 = 8 unknown bytes, refused when one is set and accepted when they are zero.
  // The last case leaves both address pointers null and still gets as far as the handle.
  const std::vector<Case> cases{
      {"null", nullptr, TOVREK_STATUS_INVALID_ARGUMENT, "tovrek_path_candidate is null"},
      {"too small", [](auto&, TovrekPathCandidate& p) { p.size = 87; }, TOVREK_STATUS_UNSUPPORTED_VERSION,
       "tovrek_path_candidate says it is 87 bytes and this build needs at least 88"},
      {"unknown bytes set", [](std::vector<uint8_t>& tail, TovrekPathCandidate& p) { p.size = 96, tail[5] = 1; },
       TOVREK_STATUS_NOT_SUPPORTED,
       "tovrek_path_candidate carries 8 bytes this build does not know, and they are not zero, so something was set "
       "that nothing here reads"},
      {"local too narrow",
       [&](auto&, TovrekPathCandidate& p) { p.local = buffer.data(), p.local_capacity = 63; },
       TOVREK_STATUS_BUFFER_TOO_SMALL, "an address buffer is at least 64 bytes and local has room for 63"},
      {"remote too narrow",
       [&](auto&, TovrekPathCandidate& p) { p.remote = buffer.data(), p.remote_capacity = 0; },
       TOVREK_STATUS_BUFFER_TOO_SMALL, "an address buffer is at least 64 bytes and remote has room for 0"},
      // Everything in order: only then the handle, which is none.
      {"zero unknown bytes", [](auto&, TovrekPathCandidate& p) { p.size = 96; }, TOVREK_STATUS_INVALID_HANDLE,
       "not a handle from this library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the tail directly behind the 88-byte struct, so a claimed size of 96 covers memory the
    // caller really owns.
    struct {
      TovrekPathCandidate path;
      std::array<uint8_t, 8> tail;
    } caller{};
    // Must come before the case's change, which may replace it with 87 or 96.
    caller.path.size = sizeof caller.path;
    std::vector<uint8_t> tail(8, 0);
    if (c.set) c.set(tail, caller.path);
    std::memcpy(caller.tail.data(), tail.data(), tail.size());
    // The handle is none in every case, so any other status proves that the struct was refused
    // first.
    EXPECT_EQ(tovrek_media_path_candidate_at(TOVREK_HANDLE_NONE, 0, c.set ? &caller.path : nullptr), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }
}

}  // namespace
}  // namespace tovrek::ffi
