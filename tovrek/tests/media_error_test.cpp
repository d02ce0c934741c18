/*
 * Pins the exact wording of the media errors, so a change of text has to be made here too. One
 * table pairs an error of each kind with its sentence, and two tests walk it: one compares text
 * and position, the other checks letter case and the final full stop. The remaining tests build
 * their own errors for what a single row cannot show: very long durations, quoted keys, variant
 * names and the mapping from errno. A new kind needs a row at the position of its enum value, or
 * the table test fails.
 */
#include "tovrek/session/media_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovrek::engine {

using session::MediaError;

namespace {

using K = MediaError::Kind;

// One row of the table: an error built the way callers build it, and the full text it must print.
// The row's position carries meaning too, as it has to equal the numeric value of the error's
// kind.
struct SentenceCase {
  MediaError error;
  std::string sentence;
};

// Every variant once, in variant order.
const std::vector<SentenceCase>& all_sentences() {
  // Built on the first call and shared by the tests that walk it. The description and ice rows
  // take the tail of their sentence from the inner error's own to_string, so they pin the prefix
  // and the joining, not the inner wording. Rows with arguments use values that show in the text:
  // a digit of 39900 us prints as 39 ms, cut down and not rounded to the 40 ms limit.
  static const std::vector<SentenceCase> cases{
      {MediaError::unsupported_codec("speex"),
       "this build has no codec called speex; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000"},
      {MediaError::of(K::NoCodecs), "a codec order with nothing in it"},
      {MediaError::bad_frame_length(25), "no codec here cuts a frame at 25 ms"},
      {MediaError::unknown_payload("VP8", 96),
       "the answer settled on VP8, payload type 96, which this build cannot decode"},
      {MediaError::of(K::NoPayloadType), "every dynamic payload type has already named another codec on this call"},
      {MediaError::description(core::sdp::SdpError::of(core::sdp::SdpErrorKind::Empty)),
       "session description: " + to_string(core::sdp::SdpError::of(core::sdp::SdpErrorKind::Empty))},
      {MediaError::of(K::NoCommonCodec), "the two descriptions have no codec in common"},
      {MediaError::of(K::StreamRefused), "the stream was refused, so the call carries no audio"},
      {MediaError::of(K::NoDescription), "no session description has been agreed"},
      {MediaError::of(K::NoSuchCall), "no such call"},
      {MediaError::of(K::NoDtlsSrtp), "the keys were to come from a DTLS handshake, which this build has no"},
      {MediaError::of(K::DtlsIdentity), "no key and certificate could be made for DTLS-SRTP"},
      {MediaError::of(K::DtlsRole), "the two a=setup values do not say which end starts the handshake"},
      {MediaError::of(K::DtlsFingerprint), "the peer's a=fingerprint could not be read"},
      {MediaError::of(K::DtlsHandshake), "the DTLS handshake produced no keys"},
      {MediaError::of(K::DtlsClosed), "the far end closed the DTLS connection before it was keyed"},
      {MediaError::of(K::DtlsProfile), "the handshake agreed an SRTP profile this build cannot open"},
      {MediaError::of(K::DtlsNeedsRtcpMux), "DTLS-SRTP here needs RTP and RTCP on one port, and the answer did not"},
      {MediaError::of(K::DtlsFingerprintChanged),
       "the far end named a different certificate part-way through the call"},
      {MediaError::of(K::KeyingChanged), "the far end asked to change how the call is encrypted part-way through"},
      {MediaError::of(K::DtlsRoleChanged),
       "the far end asked to swap the DTLS client and server part-way through the call"},
      {MediaError::ice(nat::IceError::SameCredentials), "ice: " + nat::to_string(nat::IceError::SameCredentials)},
      {MediaError::of(K::IceRequired), "this call requires ICE and the far end described none it could use"},
      {MediaError::of(K::IceNeedsRtcpMux), "ICE here needs RTP and RTCP on one port, and the answer did not"},
      {MediaError::of(K::IcePathLost), "consent to send on the path ICE selected has been withdrawn"},
      {MediaError::of(K::NoIce), "this call runs no ICE agent to restart"},
      {MediaError::of(K::MovesWithIce), "this call runs ICE, which moves by a restart and not a new address"},
      {MediaError::of(K::SrtpRequired), "this call requires SRTP and the far end described none"},
      {MediaError::of(K::KeysWouldTravelInClear),
       "an SDES key would travel in signalling that is not encrypted, and this call takes SDES over TLS only"},
      {MediaError::of(K::NoSrtpSuite), "a list of SRTP suites must name each suite once, and at least one"},
      {MediaError::of(K::UnusableKeying), "the crypto line asks for terms this build will not be held to"},
      {MediaError::codec(media::OpusError::of(media::OpusError::Kind::UnsupportedFrame, 30000)),
       "codec: 30000 us is not a frame duration Opus cuts"},
      {MediaError::packet_too_long(1500, 200), "the packet needs 1500 octets and there are 200"},
      {MediaError::render_delay_too_long(Duration::from_secs(2), Duration::from_millis(500)),
       "a render-to-capture delay of 2000 ms; this build keeps 500 ms of history"},
      {MediaError::digit_too_short(Duration::from_micros(39900), Duration::from_millis(40)),
       "a digit of 39 ms; equipment recognises 40 ms and up"},
      {MediaError::digit_too_long(Duration::from_secs(9), Duration::from_secs(8)),
       "a digit of 9000 ms; no key is held for more than 8000 ms"},
      {MediaError::of(K::TooManyDigits), "too many digits are already waiting to be sent"},
      {MediaError::unknown_digit(U'x'), "no keypad has 'x'"},
      {MediaError::recording(session::file_error_kind_from_errno(ENOSPC)), "recording: no storage space"},
      {MediaError::of(K::NotRecording), "nothing is being recorded on this call"},
      {MediaError::of(K::AlreadyRecording), "this call is already being recorded"},
      {MediaError::recording_rate(44100), "a recording in this format cannot be written at 44100 Hz"},
      {MediaError::application_rate(11025), "an application rate of 11025 Hz; it is 8000, 16000, 24000 or 48000"},
      {MediaError::recording_bitrate(700000), "an Ogg Opus recording cannot be written at 700000 bit/s"},
      {MediaError::consent_tone("frequency_hz is outside 300 to 3400"),
       "consent tone: frequency_hz is outside 300 to 3400"},
      {MediaError::signalling("the call is Terminated"), "user agent: the call is Terminated"},
      {MediaError::of(K::SameCall), "a call cannot be joined to itself"},
      {MediaError::of(K::AlreadyJoined), "this call is already joined to another"},
      {MediaError::of(K::NotJoined), "this call is not currently joined to another"},
      {MediaError::of(K::JoinIncompatible),
       "the two calls decode at different sample rates, or cut audio into frames of different lengths, so they "
       "cannot be mixed without resampling"},
      {MediaError::conference_full(16), "the conference holds 16 members and has no place left"},
      {MediaError::conference_incompatible(44100, 882),
       "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 44100 Hz with frames of 882 "
       "samples"},
      {MediaError::of(K::InConference), "this call is already in a conference or joined into a pair, which drives it"},
      {MediaError::of(K::NotInConference), "that member is not in the conference"},
      {MediaError::of(K::ConferenceStereo), "a conference is recorded as one mix, in one channel, not in stereo"},
      {MediaError::local_frame(160, 320), "this end's frame in a conference is 160 samples, and 320 were given"},
      {MediaError::of(K::NoText), "the call negotiated no real-time text stream"},
      {MediaError::text_buffer_full(12), "the text does not fit: there is room for 12 more characters unsent"},
  };
  // The table has static storage, so the reference stays valid for the rest of the run.
  return cases;
}

// Checks the table against the enum as well as the text. Count and position together catch a
// missing, doubled or swapped row, which a comparison of sentences alone would let through.
TEST(MediaErrorSentences, EveryVariantWritesItsSentence) {
  const auto& cases = all_sentences();
  // Fatal on purpose: if the count is off, a row is missing or extra, and the position checks
  // after it would report a run of misleading mismatches.
  ASSERT_EQ(cases.size(), MediaError::kKinds);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Row i must hold the kind whose value is i. If two neighbouring rows were swapped, the count
    // would still match and both sentences would still be right, but this line would fail for
    // both.
    EXPECT_EQ(static_cast<size_t>(cases[i].error.kind), i) << cases[i].sentence;
    EXPECT_EQ(to_string(cases[i].error), cases[i].sentence);
    // The fmt formatter is a second way to the same text, so it is held to the sentence that
    // to_string gives.
    EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].sentence);
  }
}

// Compares a sample of names with the spelling of the enumerators. The first and last rows of the
// table above are among them, so a list of names that had slipped by one entry would show at the
// far end.
TEST(MediaErrorSentences, TextFormNamesAreTheVariantNames) {
  const std::vector<std::pair<K, std::string_view>> cases{{K::UnsupportedCodec, "UnsupportedCodec"},
                                                          {K::Ice, "Ice"},
                                                          {K::Signalling, "Signalling"},
                                                          {K::TextBufferFull, "TextBufferFull"}};
  for (const auto& [kind, name] : cases) EXPECT_EQ(session::media_error_name(kind), name);
}

// Sentences start in lower case and end without a full stop so that they can follow a prefix, as
// in "recording: no storage space". Two start with the abbreviations DTLS-SRTP and ICE and keep
// their capitals.
TEST(MediaErrorSentences, LowerCaseWithoutFullStopSaveTwoAbbreviations) {
  for (const auto& c : all_sentences()) {
    const std::string s = to_string(c.error);
    // Reading back() and front() needs a string that is not empty, which holds because each row's
    // text is non-empty.
    EXPECT_NE(s.back(), '.') << s;
    const bool abbreviation = c.error.kind == K::DtlsNeedsRtcpMux || c.error.kind == K::IceNeedsRtcpMux;
    // An equality and not a one-way check: the two exceptions must start with a capital and every
    // other row must not. isupper may return any non-zero number for true, hence the comparison
    // with 0, and the cast keeps a byte above 127 from reaching it as a negative value, which is
    // undefined.
    EXPECT_EQ(std::isupper(static_cast<unsigned char>(s.front())) != 0, abbreviation) << s;
  }
}

// Fractions of a millisecond are cut off: 500,000,001 ns prints as 500 ms, the same figure as the
// limit it exceeds. At the other end, the largest duration has 18446744073709551615 whole seconds
// and 999 whole milliseconds, so its text is the seconds followed by 999. That number does not fit
// in 64 bits, so a plain 64-bit multiplication by 1000 would wrap and print something else.
TEST(MediaErrorSentences, DurationsAreWholeMillisecondsEvenWhenHuge) {
  EXPECT_EQ(to_string(MediaError::render_delay_too_long(Duration::from_nanos(500'000'001), Duration::from_millis(500))),
            "a render-to-capture delay of 500 ms; this build keeps 500 ms of history");
  // seconds x 1000 past 2^64 still prints exactly.
  EXPECT_EQ(to_string(MediaError::digit_too_long(Duration::max(), Duration::from_millis(8000))),
            "a digit of 18446744073709551615999 ms; no key is held for more than 8000 ms");
}

TEST(MediaErrorSentences, UnknownDigitQuotesTheKeyAsDiagnosticsDo) {
  const std::vector<std::pair<char32_t, std::string_view>> cases{
      {U'\n', "no keypad has '\\n'"},      {U'\'', "no keypad has '\\''"}, {U'\\', "no keypad has '\\\\'"},
      {U'\x07', "no keypad has '\\u{7}'"}, {U'é', "no keypad has 'é'"},    {U'e', "no keypad has 'e'"},
  };
  for (const auto& [key, sentence] : cases) EXPECT_EQ(to_string(MediaError::unknown_digit(key)), sentence);
}

// Errno values are given by name because their numbers differ between platforms. ECONNRESET stands
// for the codes without a kind of their own: it falls through to "uncategorized error", while EIO
// does have its own text. The ENOSPC text is the one that follows "recording: " in the table of
// sentences, so rewording it breaks both tests.
TEST(MediaErrorSentences, FileErrorKindsFromErrno) {
  const std::vector<std::pair<int, std::string_view>> cases{
      {ENOSPC, "no storage space"},        {ENOENT, "entity not found"},
      {EACCES, "permission denied"},       {EROFS, "read-only filesystem or storage medium"},
      {EFBIG, "file too large"},           {EDQUOT, "quota exceeded"},
      {ESPIPE, "seek on unseekable file"}, {EIO, "input/output error"},
      {ECONNRESET, "uncategorized error"},
  };
  // The errno number is added to the failure message because the compared texts alone would not
  // say which code was mapped wrongly.
  for (const auto& [error, text] : cases)
    EXPECT_EQ(to_string(session::file_error_kind_from_errno(error)), text) << error;
}

}  // namespace
}  // namespace tovrek::engine
