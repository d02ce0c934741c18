#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek/engine/call_controls.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/media_settings.hpp"

namespace tovrek::engine {

using session::Codec;
using session::ConsentTone;
using session::DtmfDetection;
using session::MediaSettings;
using session::SrtpSuite;
using session::codec_names_with_catalogue;
using session::default_codec_catalogue;
using session::srtp_suite_order;

namespace {

std::string refusal(const Result<MediaSettings, session::MediaError>& r) {
  return r ? "accepted" : to_string(r.error());
}

TEST(CodecNames, AnyCaseOfTheSevenNamesParsesInTheGivenOrder) {
  auto s = codec_names_with_catalogue({"OpUs", "l16/8000", "L16/16000", "pcma", "g722"});
  ASSERT_TRUE(s) << refusal(s);
  EXPECT_EQ(s->codecs, (std::vector<Codec>{Codec::Opus, Codec::L16Narrowband, Codec::L16Wideband, Codec::Pcma,
                                           Codec::G722}));
  EXPECT_EQ(s->frame_ms, 20u);
}

TEST(CodecNames, RefusalsNameWhatWasGiven) {
  const std::string kHas = "; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000";
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases{
      {{"PCMU", "pcmu"}, "this build has no codec called pcmu" + kHas},
      {{"PCMU", "iLBC"}, "this build has no codec called iLBC" + kHas},
      {{"L16"}, "this build has no codec called L16" + kHas},
      {{}, "a codec order with nothing in it"},
  };
  const MediaSettings before = default_codec_catalogue();
  for (const auto& [names, sentence] : cases) EXPECT_EQ(refusal(session::parse_codec_names(before, names)), sentence);
}

TEST(CodecNames, TheCurrentFrameLengthIsCheckedAgainstTheNewOrder) {
  auto pcmu_at_30 = session::set_frame_ms(*codec_names_with_catalogue({"PCMU"}), 30);
  ASSERT_TRUE(pcmu_at_30);
  EXPECT_EQ(refusal(session::parse_codec_names(*pcmu_at_30, {"opus"})), "no codec here cuts a frame at 30 ms");
}

TEST(FrameLength, EachCodecsRuleAndTheLargestPayload) {
  struct Case {
    std::vector<std::string_view> codecs;
    uint32_t ms;
    bool taken;
  };
  const std::vector<Case> cases{
      {{"opus"}, 30, false}, {{"opus"}, 60, true},       {{"opus"}, 5, true},         {{"PCMU"}, 30, true},
      {{"PCMU"}, 159, true}, {{"PCMU"}, 160, false},     {{"G722"}, 160, false},      {{"PCMU"}, 0, false},
      {{"L16/8000"}, 79, true}, {{"L16/8000"}, 80, false}, {{"L16/16000"}, 39, true}, {{"L16/16000"}, 40, false},
      {{"L16/16000"}, 20, true}, {{"G729"}, 25, false},  {{"G729"}, 120, true},       {{"PCMU", "opus"}, 30, false},
  };
  for (const Case& c : cases) {
    auto base = codec_names_with_catalogue(c.codecs);
    ASSERT_TRUE(base) << refusal(base);
    auto r = session::set_frame_ms(*base, c.ms);
    EXPECT_EQ(r.has_value(), c.taken) << c.codecs.front() << " at " << c.ms << " ms";
    if (r) {
      EXPECT_EQ(r->frame_ms, c.ms);
    } else {
      EXPECT_EQ(refusal(r), "no codec here cuts a frame at " + std::to_string(c.ms) + " ms");
    }
  }
}

TEST(SrtpSuites, TheDefaultOrderAndTheRefusedLists) {
  const MediaSettings s = default_codec_catalogue();
  EXPECT_EQ(srtp_suite_order(s), (std::vector<SrtpSuite>{SrtpSuite::AeadAes256Gcm, SrtpSuite::AesCm80}));
  EXPECT_EQ(core::srtp_suite_info(srtp_suite_order(s)[0]).name, "AEAD_AES_256_GCM");
  EXPECT_EQ(core::srtp_suite_info(srtp_suite_order(s)[1]).name, "AES_CM_128_HMAC_SHA1_80");

  auto set = session::set_srtp_suite_order(s, {SrtpSuite::AesCm32, SrtpSuite::AesF8});
  ASSERT_TRUE(set);
  EXPECT_EQ(srtp_suite_order(*set), (std::vector<SrtpSuite>{SrtpSuite::AesCm32, SrtpSuite::AesF8}));
  for (const auto& bad : {std::vector<SrtpSuite>{}, std::vector<SrtpSuite>{SrtpSuite::AesF8, SrtpSuite::AesCm32,
                                                                            SrtpSuite::AesF8}})
    EXPECT_EQ(refusal(session::set_srtp_suite_order(s, bad)),
              "a list of SRTP suites must name each suite once, and at least one");
}

TEST(MediaFormats, DynamicTypesFollowTheOrderAndStaticOnesStay) {
  auto s = codec_names_with_catalogue({"opus", "PCMU", "L16/8000", "G729", "L16/16000"});
  ASSERT_TRUE(s);
  s->annex_b = false;
  const session::MediaFormats f = session::media_formats(*s);
  std::vector<std::string> lines;
  for (const auto& format : f.formats) lines.push_back(format.rtpmap().to_value() + " " + format.fmtp.value_or("-"));
  EXPECT_EQ(lines, (std::vector<std::string>{"96 opus/48000/2 useinbandfec=1", "0 PCMU/8000 -", "97 L16/8000 -",
                                             "18 G729/8000 annexb=no", "98 L16/16000 -"}));
  EXPECT_TRUE(f.telephone_event);
  EXPECT_FALSE(f.rtcp_mux);
  EXPECT_EQ(session::codecs_of_formats(f.formats), s->codecs);
  s->annex_b = true;
  EXPECT_EQ(session::media_formats(*s).formats[3].fmtp, "annexb=yes");
}

TEST(CodecCandidates, ChosenOutrankedAndNotOffered) {
  const std::vector<core::sdp::Rtpmap> far_end{{8, "PCMA", 8000, std::nullopt}, {0, "PCMU", 8000, std::nullopt},
                                               {9, "G722", 8000, std::nullopt}};
  const auto pairs =
      session::codec_candidates({Codec::Opus, Codec::G722, Codec::Pcmu, Codec::Pcma}, far_end, Codec::G722);
  using O = session::CodecCandidate::Outcome;
  EXPECT_EQ(pairs, (std::vector<session::CodecCandidate>{{Codec::Opus, O::NotListed, Codec::Pcmu},
                                                         {Codec::G722, O::Chosen, Codec::Pcmu},
                                                         {Codec::Pcmu, O::Outranked, Codec::G722},
                                                         {Codec::Pcma, O::Outranked, Codec::G722}}));
}

TEST(AccountOverrides, AppliedWhenAcceptedAndTheDefaultsOtherwise) {
  const std::array<uint8_t, 32> seed{9};
  Engine engine(default_codec_catalogue(), ByteSpan(seed));
  EXPECT_EQ(call_codec_list(engine, 1), engine.media_defaults);
  engine.accounts[1] = AccountEntry{std::vector<SrtpSuite>{SrtpSuite::AesCm32}, 1, 255};
  const MediaSettings overridden = call_codec_list(engine, 1);
  EXPECT_EQ(srtp_suite_order(overridden), std::vector<SrtpSuite>{SrtpSuite::AesCm32});
  EXPECT_EQ(overridden.rtcp_xr_toggle, 1);
  EXPECT_EQ(overridden.spare_toggle, engine.media_defaults.spare_toggle);
  engine.accounts[2] = AccountEntry{std::vector<SrtpSuite>{}, 1, 0};
  EXPECT_EQ(call_codec_list(engine, 2), engine.media_defaults);
}

TEST(AccountOverrides, TheFirstToggleAsksTheAccountsCallsForXrReports) {
  const std::array<uint8_t, 32> seed{9};
  Engine engine(default_codec_catalogue(), ByteSpan(seed));
  EXPECT_FALSE(default_call_settings(engine, 1).profile.rtcp_xr);
  AccountEntry entry;
  entry.rtcp_xr_override = 1;
  engine.accounts[1] = entry;
  EXPECT_TRUE(default_call_settings(engine, 1).profile.rtcp_xr);
  entry.rtcp_xr_override = 0;
  engine.accounts[1] = entry;
  EXPECT_FALSE(default_call_settings(engine, 1).profile.rtcp_xr);
  // Not set: the stack's.
  entry.rtcp_xr_override = 2;
  engine.accounts[1] = entry;
  engine.media_defaults.rtcp_xr_toggle = 1;
  EXPECT_TRUE(default_call_settings(engine, 1).profile.rtcp_xr);
}

ConsentTone consent_tone_of(uint32_t hz, int32_t dbm0, Duration length, Duration interval) {
  return ConsentTone{length, interval, hz, dbm0, true};
}

TEST(ConsentToneBounds, TheFirstBoundBrokenIsTheOneReported) {
  const Duration ms200 = Duration::from_millis(200);
  const Duration s15 = Duration::from_secs(15);
  const std::vector<std::pair<ConsentTone, std::string>> cases{
      {consent_tone_of(1400, -20, ms200, s15), ""},
      {consent_tone_of(300, -40, Duration::from_millis(50), s15), ""},
      {consent_tone_of(3400, -3, Duration::from_secs(2), Duration::from_secs(600)), ""},
      {consent_tone_of(3401, 99, ms200, s15), "consent tone: frequency_hz is outside 300 to 3400"},
      {consent_tone_of(299, -20, ms200, s15), "consent tone: frequency_hz is outside 300 to 3400"},
      {consent_tone_of(1400, -2, ms200, s15), "consent tone: level_dbm0 is outside -40 to -3"},
      {consent_tone_of(1400, -41, Duration{}, s15), "consent tone: level_dbm0 is outside -40 to -3"},
      {consent_tone_of(1400, -20, Duration::from_parts(2, 1), Duration::from_secs(600)),
       "consent tone: length is outside 50 ms to 2 s"},
      {consent_tone_of(1400, -20, Duration::from_millis(49), s15), "consent tone: length is outside 50 ms to 2 s"},
      {consent_tone_of(1400, -20, ms200, ms200),
       "consent tone: interval is not longer than a beep and at most ten minutes"},
      {consent_tone_of(1400, -20, ms200, Duration::from_parts(600, 1)),
       "consent tone: interval is not longer than a beep and at most ten minutes"},
  };
  for (const auto& [t, sentence] : cases) {
    auto r = t.validate();
    EXPECT_EQ(r ? std::string() : to_string(r.error()), sentence) << t.frequency_hz << " Hz";
  }
}

TEST(CallControls, StoredForAKnownCallAndRefusedForAnUnknownOne) {
  const std::array<uint8_t, 32> seed{9};
  Engine engine(default_codec_catalogue(), ByteSpan(seed));
  const ConsentTone good = consent_tone_of(1400, -20, Duration::from_millis(200), Duration::from_secs(15));
  auto unknown = set_consent_tone(engine, 4, good);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(to_string(unknown.error()), "no such call");
  // A tone out of bounds is refused before the call is looked for.
  auto bad = set_consent_tone(engine, 4, consent_tone_of(1400, 0, Duration::from_millis(200), Duration::from_secs(15)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, session::MediaError::Kind::ConsentTone);

  engine.media.media_calls.insert_or_assign(4, session::CallEntry{});
  ASSERT_TRUE(set_consent_tone(engine, 4, good));
  EXPECT_EQ(engine.calls[4].consent_tone, good);
  ASSERT_TRUE(set_consent_tone(engine, 4, std::nullopt));
  EXPECT_FALSE(engine.calls[4].consent_tone);
  ASSERT_TRUE(set_dtmf_detection(engine, 4, DtmfDetection::Always));
  EXPECT_EQ(engine.calls[4].dtmf_detection, DtmfDetection::Always);
  EXPECT_FALSE(set_dtmf_detection(engine, 5, DtmfDetection::Off));
}

}  // namespace
}  // namespace tovrek::engine
