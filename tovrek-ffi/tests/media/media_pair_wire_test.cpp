// What a call's media tells the host about itself, through tovrek.h alone, on
// calls between two stacks on the wire: the codecs this end weighed and what
// became of each, how the stream is keyed (in clear, SDES, DTLS-SRTP before
// and after its handshake), the pair ICE selected, the negotiated media and
// the statistics of what crossed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tovrek-ffi/tests/support/wire_call.hpp"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi::testing {
namespace {

constexpr int kWireInfoMaxPeriods = 250;

// A call placed and answered with `setup`, the test's own media handle at
// each end, and both pumps at 8 kHz, counting every decoded frame; they
// start with the first period.
struct WireInfoCall {
  explicit WireInfoCall(WireCallSetup setup) : call((setup.playing = false, std::move(setup))) {
    EXPECT_TRUE(call.place());
    if (call.incoming == TOVREK_HANDLE_NONE || call.failed()) return;
    caller_media = call.caller().media_handle(call.placed);
    answerer_media = call.answerer().media_handle(call.incoming);
    for (MediaLeg* leg : {&call.caller_leg(), &call.answerer_leg()}) {
      leg->sample_rate = 8000;
      leg->min_share = 0.0;
    }
  }
  ~WireInfoCall() {
    tovrek_media_release(caller_media);
    tovrek_media_release(answerer_media);
  }
  // One 20 ms period of both pumps, the stacks polled so that their calls'
  // timers (ICE's pacing among them) run.
  void period() {
    call.caller_leg().playing = call.answerer_leg().playing = true;
    call.pair.run_for(20);
  }

  WireCall call;
  TovrekHandle caller_media = TOVREK_HANDLE_NONE;
  TovrekHandle answerer_media = TOVREK_HANDLE_NONE;
};

TovrekStreamEncryption wire_encryption_of(TovrekHandle media) {
  size_t count = 0;
  EXPECT_EQ(tovrek_media_encryption_count(media, &count), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(count, 1u);
  TovrekStreamEncryption e{};
  e.size = sizeof e;
  EXPECT_EQ(tovrek_media_encryption_at(media, 0, &e), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(e.size, sizeof e);
  EXPECT_EQ(e.media, TOVREK_MEDIA_KIND_AUDIO);
  return e;
}

TovrekMediaInfo wire_info_of(TovrekHandle media) {
  TovrekMediaInfo info{};
  info.size = sizeof info;
  EXPECT_EQ(tovrek_media_info(media, &info), TOVREK_STATUS_OK) << last_error_text();
  return info;
}

size_t wire_path_count(TovrekHandle media) {
  size_t count = 99;
  EXPECT_EQ(tovrek_media_path_candidate_count(media, &count), TOVREK_STATUS_OK) << last_error_text();
  return count;
}

WireCallSetup wire_info_setup(std::string codecs, std::string answerer_codecs, TovrekSrtp srtp, TovrekIce ice,
                         TovrekToggle feedback) {
  WireCallSetup s;
  s.codecs = std::move(codecs);
  s.answerer_codecs = std::move(answerer_codecs);
  s.srtp = srtp;
  s.ice = ice;
  s.feedback = feedback;
  return s;
}

TEST(MediaPairWire, TheBuildHasDtlsSrtpAndIce) {
  TovrekCapabilities capabilities{};
  capabilities.size = sizeof capabilities;
  ASSERT_EQ(tovrek_capabilities(&capabilities), TOVREK_STATUS_OK);
  EXPECT_NE(capabilities.features & TOVREK_FEATURE_DTLS_SRTP, 0u);
  EXPECT_NE(capabilities.features & TOVREK_FEATURE_ICE, 0u);
}

// This end's order PCMU, opus, G722 answering a far end that offers PCMU and
// G722: PCMU is chosen, opus was not named, G722 lost to PCMU.
TEST(MediaPairWire, CodecCandidatesOfTheAnsweringEnd) {
  WireInfoCall call(wire_info_setup("PCMU,G722", "PCMU,opus,G722", TOVREK_SRTP_NOT_OFFERED, TOVREK_ICE_DEFAULT,
                           TOVREK_TOGGLE_DEFAULT));
  const TovrekHandle media = call.answerer_media;
  ASSERT_NE(media, TOVREK_HANDLE_NONE);
  size_t count = 0;
  EXPECT_EQ(tovrek_media_codec_candidate_count(media, &count), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(count, 3u);
  const uint32_t expected[3][3] = {{TOVREK_CODEC_PCMU, TOVREK_CODEC_OUTCOME_CHOSEN, TOVREK_CODEC_UNKNOWN},
                                   {TOVREK_CODEC_OPUS, TOVREK_CODEC_OUTCOME_NOT_NAMED, TOVREK_CODEC_UNKNOWN},
                                   {TOVREK_CODEC_G722, TOVREK_CODEC_OUTCOME_OUTRANKED, TOVREK_CODEC_PCMU}};
  for (size_t i = 0; i < 3; ++i) {
    TovrekCodecCandidate c;
    std::memset(&c, 0xff, sizeof c);
    c.size = sizeof c;
    EXPECT_EQ(tovrek_media_codec_candidate_at(media, i, &c), TOVREK_STATUS_OK) << last_error_text();
    EXPECT_EQ(c.size, sizeof c);
    EXPECT_EQ(c.codec, expected[i][0]) << i;
    EXPECT_EQ(c.outcome, expected[i][1]) << i;
    EXPECT_EQ(c.outranked_by, expected[i][2]) << i;
    EXPECT_EQ(c.reserved, 0u);
  }
  TovrekCodecCandidate past{};
  past.size = sizeof past;
  EXPECT_EQ(tovrek_media_codec_candidate_at(media, count, &past), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_NE(last_error_text().find("there is no candidate 3; this call had 3 in the running"), std::string::npos)
      << last_error_text();

  // A call in clear and without ICE.
  const TovrekMediaInfo info = wire_info_of(media);
  EXPECT_EQ(info.codec, TOVREK_CODEC_PCMU);
  EXPECT_EQ(info.secured, 0u);
  EXPECT_TRUE(info.recording == 0 && info.recorded_ms == 0);
  EXPECT_TRUE(info.feedback == 0 && info.generic_nack == 0 && info.reduced_size == 0);
  const TovrekStreamEncryption e = wire_encryption_of(media);
  EXPECT_TRUE(e.encrypted == 0 && e.key_exchange == TOVREK_KEY_EXCHANGE_NONE && e.suite == 0 && e.authenticated == 0 &&
              e.awaiting_keys == 0);
  EXPECT_EQ(wire_path_count(media), 0u);
  EXPECT_EQ(wire_path_count(call.caller_media), 0u);

  // What crossed, as the statistics count it.
  for (int i = 0; i < 10; ++i) call.period();
  TovrekStreamStats stats{};
  stats.size = sizeof stats;
  EXPECT_EQ(tovrek_media_statistics(media, call.call.pair.now_ms, &stats), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(stats.size, sizeof stats);
  EXPECT_EQ(stats.codec, TOVREK_CODEC_PCMU);
  EXPECT_GE(stats.packets_sent, 8u);
  EXPECT_GE(stats.packets_received, 8u);
}

// SDES: keyed from the start, never authenticated.
TEST(MediaPairWire, SdesIsKeyedFromTheStartAndNeverAuthenticated) {
  WireInfoCall call(wire_info_setup("PCMU", "PCMU", TOVREK_SRTP_REQUIRED, TOVREK_ICE_DEFAULT, TOVREK_TOGGLE_DEFAULT));
  const TovrekHandle ends[2] = {call.caller_media, call.answerer_media};
  for (TovrekHandle end : ends) {
    const TovrekStreamEncryption e = wire_encryption_of(end);
    EXPECT_EQ(e.encrypted, 1u);
    EXPECT_EQ(e.key_exchange, TOVREK_KEY_EXCHANGE_SDES);
    EXPECT_TRUE(e.suite >= TOVREK_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 && e.suite <= TOVREK_SRTP_SUITE_AEAD_AES_256_GCM)
        << e.suite;
    EXPECT_EQ(e.authenticated, 0u);
    EXPECT_EQ(e.awaiting_keys, 0u);
    EXPECT_EQ(wire_info_of(end).secured, 1u);
  }
  EXPECT_EQ(wire_encryption_of(ends[0]).suite, wire_encryption_of(ends[1]).suite);
}

// RTCP feedback asked for by both ends: RTP/AVPF with Generic NACKs and
// reduced-size RTCP at both; a call without it reads all three 0 (above).
TEST(MediaPairWire, FeedbackAskedForByBothEnds) {
  WireInfoCall call(wire_info_setup("PCMU", "PCMU", TOVREK_SRTP_NOT_OFFERED, TOVREK_ICE_DEFAULT, TOVREK_TOGGLE_ON));
  for (TovrekHandle end : {call.caller_media, call.answerer_media}) {
    const TovrekMediaInfo info = wire_info_of(end);
    EXPECT_EQ(info.feedback, 1u);
    EXPECT_EQ(info.generic_nack, 1u);
    EXPECT_EQ(info.reduced_size, 1u);
  }
}

// DTLS-SRTP: awaiting its keys until the handshake has crossed, then keyed
// and authenticated at both ends.
TEST(MediaPairWire, DtlsSrtpAwaitsItsKeysThenIsKeyedAndAuthenticated) {
  WireInfoCall call(wire_info_setup("PCMU", "PCMU", TOVREK_SRTP_DTLS_REQUIRED, TOVREK_ICE_DEFAULT, TOVREK_TOGGLE_DEFAULT));
  const TovrekHandle ends[2] = {call.caller_media, call.answerer_media};
  for (TovrekHandle end : ends) {
    const TovrekStreamEncryption e = wire_encryption_of(end);
    EXPECT_EQ(e.encrypted, 0u);
    EXPECT_EQ(e.key_exchange, TOVREK_KEY_EXCHANGE_DTLS_SRTP);
    EXPECT_EQ(e.suite, 0u);
    EXPECT_EQ(e.authenticated, 0u);
    EXPECT_EQ(e.awaiting_keys, 1u);
    EXPECT_EQ(wire_info_of(end).secured, 1u);
  }
  auto keyed = [](TovrekHandle media) { return wire_encryption_of(media).encrypted == 1; };
  for (int i = 0; i < kWireInfoMaxPeriods && !(keyed(ends[0]) && keyed(ends[1])); ++i) call.period();
  for (TovrekHandle end : ends) {
    const TovrekStreamEncryption e = wire_encryption_of(end);
    EXPECT_EQ(e.encrypted, 1u);
    EXPECT_EQ(e.key_exchange, TOVREK_KEY_EXCHANGE_DTLS_SRTP);
    EXPECT_TRUE(e.suite >= TOVREK_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 && e.suite <= TOVREK_SRTP_SUITE_AEAD_AES_256_GCM)
        << e.suite;
    EXPECT_EQ(e.authenticated, 1u);
    EXPECT_EQ(e.awaiting_keys, 0u);
  }
  EXPECT_EQ(wire_encryption_of(ends[0]).suite, wire_encryption_of(ends[1]).suite);
}

// ICE at both ends, whose agents take no loopback address (the wire's are
// not): the pair between the two media addresses is selected.
TEST(MediaPairWire, IceSelectsThePairBetweenTheTwoMediaAddresses) {
  WireInfoCall call(wire_info_setup("PCMU", "PCMU", TOVREK_SRTP_NOT_OFFERED, TOVREK_ICE_OFFERED, TOVREK_TOGGLE_DEFAULT));
  ASSERT_NE(call.caller_media, TOVREK_HANDLE_NONE);
  std::optional<TovrekPathCandidate> selected;
  char local[TOVREK_ADDRESS_BYTES] = {}, remote[TOVREK_ADDRESS_BYTES] = {};
  // The agents pace their checks on the stacks' clocks: a deadline, not a count of periods.
  const uint64_t deadline = call.call.pair.now_ms + 20000;
  while (!selected && call.call.pair.now_ms < deadline) {
    call.period();
    for (size_t i = 0, n = wire_path_count(call.caller_media); i < n && !selected; ++i) {
      TovrekPathCandidate path{};
      path.size = sizeof path;
      path.local = local;
      path.local_capacity = TOVREK_ADDRESS_BYTES;
      path.remote = remote;
      path.remote_capacity = TOVREK_ADDRESS_BYTES;
      EXPECT_EQ(tovrek_media_path_candidate_at(call.caller_media, i, &path), TOVREK_STATUS_OK) << last_error_text();
      if (path.kind == TOVREK_PATH_KIND_PAIR && path.outcome == TOVREK_PATH_OUTCOME_SELECTED) selected = path;
    }
  }
  ASSERT_TRUE(selected) << wire_path_count(call.caller_media) << " paths";
  const TovrekPathCandidate& path = *selected;
  EXPECT_EQ(path.size, sizeof path);
  EXPECT_GT(path.priority, 0u);
  EXPECT_EQ(path.code, 0u);
  EXPECT_EQ(path.local_kind, TOVREK_CANDIDATE_KIND_HOST);
  EXPECT_EQ(path.remote_kind, TOVREK_CANDIDATE_KIND_HOST);
  EXPECT_EQ(std::string(local, path.local_len), to_string(kCallerMedia));
  EXPECT_EQ(std::string(remote, path.remote_len), to_string(kAnswererMedia));
  EXPECT_TRUE(path.local == local && path.remote == remote && path.local_capacity == TOVREK_ADDRESS_BYTES);
}

}  // namespace
}  // namespace tovrek::ffi::testing
