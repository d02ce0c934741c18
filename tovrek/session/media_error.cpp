/*
 * Builds media errors and words them as sentences. A factory sets the kind and the fields its
 * sentence needs; to_string then takes that kind's row from kRows and fills its placeholders from
 * those fields. The table is indexed by the kind's number, so the enum, the rows and the switch in
 * to_string have to change together. A file error passes from errno to FileErrorKind, travels as
 * the cause of a MediaError, and is worded from a table of its own.
 */
#include "tovrek/session/media_error.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>

#include "tovrek-base/text.hpp"

namespace tovrek::session {
namespace {

using K = MediaError::Kind;

// What DtlsNeedsRtcpMux and IceNeedsRtcpMux say of the far end: its answer,
// unless the error says it of an offer this end refused.
constexpr std::string_view kAnswerDidNot = "the answer did not";
// Stored as the error's text by offer_keeps_rtcp_apart. An empty text makes to_string use
// kAnswerDidNot instead, so either phrase completes "needs RTP and RTCP on one port, and ...".
constexpr std::string_view kOfferKeepsThemApart = "the offer keeps them apart";

// A new kind needs its row at the same position as in the enum. The array's size comes from
// kKinds, so a surplus row does not compile, but a forgotten one does: the rows after it slide up
// by one and the last is left empty.
struct Row {
  std::string_view name;
  std::string_view sentence;  // the fixed sentence, or the template of a variant with figures
};

// One row per kind, in kind order.
constexpr std::array<Row, MediaError::kKinds> kRows{{
    {"UnsupportedCodec", "this build has no codec called {}; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000"},
    {"NoCodecs", "a codec order with nothing in it"},
    {"BadFrameLength", "no codec here cuts a frame at {} ms"},
    {"UnknownPayload", "the answer settled on {}, payload type {}, which this build cannot decode"},
    {"NoPayloadType", "every dynamic payload type has already named another codec on this call"},
    {"Description", "session description: {}"},
    {"NoCommonCodec", "the two descriptions have no codec in common"},
    {"StreamRefused", "the stream was refused, so the call carries no audio"},
    {"NoDescription", "no session description has been agreed"},
    {"NoSuchCall", "no such call"},
    {"NoDtlsSrtp", "the keys were to come from a DTLS handshake, which this build has no"},
    {"DtlsIdentity", "no key and certificate could be made for DTLS-SRTP"},
    {"DtlsRole", "the two a=setup values do not say which end starts the handshake"},
    {"DtlsFingerprint", "the peer's a=fingerprint could not be read"},
    {"DtlsHandshake", "the DTLS handshake produced no keys"},
    {"DtlsClosed", "the far end closed the DTLS connection before it was keyed"},
    {"DtlsProfile", "the handshake agreed an SRTP profile this build cannot open"},
    {"DtlsNeedsRtcpMux", "DTLS-SRTP here needs RTP and RTCP on one port, and {}"},
    {"DtlsFingerprintChanged", "the far end named a different certificate part-way through the call"},
    {"KeyingChanged", "the far end asked to change how the call is encrypted part-way through"},
    {"DtlsRoleChanged", "the far end asked to swap the DTLS client and server part-way through the call"},
    {"Ice", "ice: {}"},
    {"IceRequired", "this call requires ICE and the far end described none it could use"},
    {"IceNeedsRtcpMux", "ICE here needs RTP and RTCP on one port, and {}"},
    {"IcePathLost", "consent to send on the path ICE selected has been withdrawn"},
    {"NoIce", "this call runs no ICE agent to restart"},
    {"MovesWithIce", "this call runs ICE, which moves by a restart and not a new address"},
    {"SrtpRequired", "this call requires SRTP and the far end described none"},
    {"KeysWouldTravelInClear",
     "an SDES key would travel in signalling that is not encrypted, and this call takes SDES over TLS only"},
    {"NoSrtpSuite", "a list of SRTP suites must name each suite once, and at least one"},
    {"UnusableKeying", "the crypto line asks for terms this build will not be held to"},
    {"Codec", "codec: {}"},
    {"PacketTooLong", "the packet needs {} octets and there are {}"},
    {"RenderDelayTooLong", "a render-to-capture delay of {} ms; this build keeps {} ms of history"},
    {"DigitTooShort", "a digit of {} ms; equipment recognises {} ms and up"},
    {"DigitTooLong", "a digit of {} ms; no key is held for more than {} ms"},
    {"TooManyDigits", "too many digits are already waiting to be sent"},
    {"UnknownDigit", "no keypad has {}"},
    {"Recording", "recording: {}"},
    {"NotRecording", "nothing is being recorded on this call"},
    {"AlreadyRecording", "this call is already being recorded"},
    {"RecordingRate", "a recording in this format cannot be written at {} Hz"},
    {"ApplicationRate", "an application rate of {} Hz; it is 8000, 16000, 24000 or 48000"},
    {"RecordingBitrate", "an Ogg Opus recording cannot be written at {} bit/s"},
    {"ConsentTone", "consent tone: {}"},
    {"Signalling", "user agent: {}"},
    {"SameCall", "a call cannot be joined to itself"},
    {"AlreadyJoined", "this call is already joined to another"},
    {"NotJoined", "this call is not currently joined to another"},
    {"JoinIncompatible",
     "the two calls decode at different sample rates, or cut audio into frames of different lengths, so they "
     "cannot be mixed without resampling"},
    {"ConferenceFull", "the conference holds {} members and has no place left"},
    {"ConferenceIncompatible",
     "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is {} Hz with frames of {} "
     "samples"},
    {"InConference", "this call is already in a conference or joined into a pair, which drives it"},
    {"NotInConference", "that member is not in the conference"},
    {"ConferenceStereo", "a conference is recorded as one mix, in one channel, not in stereo"},
    {"LocalFrame", "this end's frame in a conference is {} samples, and {} were given"},
    {"NoText", "the call negotiated no real-time text stream"},
    {"TextBufferFull", "the text does not fit: there is room for {} more characters unsent"},
}};

// Whole milliseconds, the fraction dropped; 128 bits so that no duration overflows.
std::string whole_millis_text(Duration d) {
  // Widened before the multiplication, since a large count of seconds times 1000 can pass 64 bits.
  // The division drops the fraction: 1 s and 2,999,999 ns give 1000 + 2 = 1002.
  const unsigned __int128 ms = static_cast<unsigned __int128>(d.secs()) * 1000 + d.subsec_nanos() / 1'000'000;
  // std::to_string has no 128-bit overload, so only values beyond 64 bits take the digit loop
  // below. Zero returns here too; the loop would give it an empty string.
  if (ms <= UINT64_MAX) return std::to_string(static_cast<uint64_t>(ms));
  std::string digits;
  for (unsigned __int128 v = ms; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
  return digits;
}

// Each kind of cause is worded by the to_string overload for its type, so an alternative added to
// the variant needs one as well. The if constexpr keeps monostate from needing an overload; an
// error with no cause set yields an empty string.
std::string cause_sentence(const MediaError& e) {
  return std::visit(
      [](const auto& c) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>)
          return {};
        else
          return to_string(c);
      },
      e.cause);
}

// The figures, durations and cause keep their defaults, so two errors of one kind and text compare
// equal.
MediaError with_text(K kind, std::string text) {
  MediaError e = MediaError::of(kind);
  e.text = std::move(text);
  return e;
}

// The figures go in the order of the sentence's placeholders, such as need before got. Both are
// plain integers, so swapping them would compile and read wrongly. A kind with a single figure
// leaves second at 0.
MediaError with_figures(K kind, uint64_t first, uint64_t second = 0) {
  MediaError e = MediaError::of(kind);
  e.first = first;
  e.second = second;
  return e;
}

// With 30 ms asked and a bound of 40 ms, DigitTooShort reads "a digit of 30 ms; equipment
// recognises 40 ms and up". The bound is a minimum or a maximum depending on the kind.
MediaError with_durations(K kind, Duration asked, Duration bound) {
  MediaError e = MediaError::of(kind);
  e.asked = asked;
  e.bound = bound;
  return e;
}

// The type of the cause selects the variant's alternative. The error value itself is kept rather
// than its wording, so it takes part in comparisons and is put into words only when to_string is
// called.
template <class C>
MediaError with_cause(K kind, C cause) {
  MediaError e = MediaError::of(kind);
  e.cause = std::move(cause);
  return e;
}

}  // namespace

// Enough by itself for kinds whose sentence is fixed. A kind with placeholders needs its fields
// filled in as well, or the sentence shows an empty text or zeros.
MediaError MediaError::of(Kind kind) {
  MediaError e;
  e.kind = kind;
  return e;
}
MediaError MediaError::unsupported_codec(std::string name) { return with_text(K::UnsupportedCodec, std::move(name)); }
MediaError MediaError::bad_frame_length(uint32_t millis) { return with_figures(K::BadFrameLength, millis); }
// Fills a text and a figure: "iLBC" and 96 read "the answer settled on iLBC, payload type 96,
// which this build cannot decode".
MediaError MediaError::unknown_payload(std::string encoding, uint8_t payload) {
  MediaError e = with_text(K::UnknownPayload, std::move(encoding));
  e.first = payload;
  return e;
}
MediaError MediaError::description(core::sdp::SdpError error) { return with_cause(K::Description, std::move(error)); }
MediaError MediaError::ice(nat::IceError error) { return with_cause(K::Ice, error); }
MediaError MediaError::codec(media::OpusError error) { return with_cause(K::Codec, error); }
MediaError MediaError::packet_too_long(uint64_t need, uint64_t got) {
  return with_figures(K::PacketTooLong, need, got);
}
MediaError MediaError::render_delay_too_long(Duration asked, Duration most) {
  return with_durations(K::RenderDelayTooLong, asked, most);
}
MediaError MediaError::digit_too_short(Duration asked, Duration least) {
  return with_durations(K::DigitTooShort, asked, least);
}
MediaError MediaError::digit_too_long(Duration asked, Duration most) {
  return with_durations(K::DigitTooLong, asked, most);
}
// The character is kept raw and quoted only in to_string, so an unprintable key still compares by
// its value.
MediaError MediaError::unknown_digit(char32_t key) {
  MediaError e = of(K::UnknownDigit);
  e.key = key;
  return e;
}
MediaError MediaError::recording(FileErrorKind kind) { return with_cause(K::Recording, kind); }
MediaError MediaError::recording_rate(uint32_t hertz) { return with_figures(K::RecordingRate, hertz); }
MediaError MediaError::application_rate(uint32_t hertz) { return with_figures(K::ApplicationRate, hertz); }
MediaError MediaError::recording_bitrate(uint32_t bits_per_second) {
  return with_figures(K::RecordingBitrate, bits_per_second);
}
MediaError MediaError::offer_keeps_rtcp_apart(Kind kind) { return with_text(kind, std::string(kOfferKeepsThemApart)); }
MediaError MediaError::consent_tone(std::string reason) { return with_text(K::ConsentTone, std::move(reason)); }
MediaError MediaError::signalling(std::string agent_sentence) {
  return with_text(K::Signalling, std::move(agent_sentence));
}
MediaError MediaError::conference_full(uint64_t capacity) { return with_figures(K::ConferenceFull, capacity); }
MediaError MediaError::conference_incompatible(uint32_t hertz, uint64_t frame_samples) {
  return with_figures(K::ConferenceIncompatible, hertz, frame_samples);
}
MediaError MediaError::local_frame(uint64_t expected, uint64_t given) {
  return with_figures(K::LocalFrame, expected, given);
}
MediaError MediaError::text_buffer_full(uint64_t room) { return with_figures(K::TextBufferFull, room); }

// The at() call throws std::out_of_range for a value outside the enum instead of reading past the
// table.
std::string_view media_error_name(MediaError::Kind kind) { return kRows.at(static_cast<size_t>(kind)).name; }

std::string to_string(const MediaError& e) {
  // The pattern is looked up at run time, so fmt cannot check it against the arguments while
  // compiling, hence fmt::runtime below. A sentence with more placeholders than its case passes
  // arguments throws fmt::format_error; surplus arguments are ignored.
  const fmt::string_view pattern(kRows.at(static_cast<size_t>(e.kind)).sentence);
  switch (e.kind) {
    case K::UnsupportedCodec:
    case K::ConsentTone:
    case K::Signalling:
      return fmt::format(fmt::runtime(pattern), e.text);
    case K::UnknownPayload:
      return fmt::format(fmt::runtime(pattern), e.text, e.first);
    case K::DtlsNeedsRtcpMux:
    case K::IceNeedsRtcpMux:
      // Both arms become a string_view, one of a constant and one of e.text, and both outlive the
      // format call.
      return fmt::format(fmt::runtime(pattern), e.text.empty() ? kAnswerDidNot : e.text);
    case K::Description:
    case K::Ice:
    case K::Codec:
    case K::Recording:
      // A Recording error caused by StorageFull reads "recording: no storage space".
      return fmt::format(fmt::runtime(pattern), cause_sentence(e));
    case K::RenderDelayTooLong:
    case K::DigitTooShort:
    case K::DigitTooLong:
      // Passed as text because whole_millis_text also covers millisecond counts that do not fit in
      // 64 bits.
      return fmt::format(fmt::runtime(pattern), whole_millis_text(e.asked), whole_millis_text(e.bound));
    case K::UnknownDigit:
      return fmt::format(fmt::runtime(pattern), quoted_char(e.key));
    case K::BadFrameLength:
    case K::RecordingRate:
    case K::ApplicationRate:
    case K::RecordingBitrate:
    case K::ConferenceFull:
    case K::TextBufferFull:
      return fmt::format(fmt::runtime(pattern), e.first);
    case K::PacketTooLong:
    case K::ConferenceIncompatible:
    case K::LocalFrame:
      return fmt::format(fmt::runtime(pattern), e.first, e.second);
    // The sentence is returned without formatting, so a kind that has placeholders but no case
    // above would show its braces literally.
    default:
      return std::string(pattern.data(), pattern.size());
  }
}

// The result always has its surrounding quotes, so a quote or backslash inside is escaped to keep
// the ends clear.
std::string quoted_char(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\'':
      out += "\\'";
      break;
    case U'\\':
      out += "\\\\";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\0':
      out += "\\0";
      break;
    default:
      // Controls, surrogates and values past U+10FFFF cannot be shown as they are.
      if (c < 0x20 || (c >= 0x7f && c < 0xa0) || (c >= 0xd800 && c < 0xe000) || c > 0x10ffff)
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
      else
        append_utf8(out, c);
  }
  out += '\'';
  return out;
}

// The texts stand in the order of FileErrorKind, and the kind's number is the index: StorageFull
// is 9, the tenth text. A kind added in the middle of the enum needs its text at the same place,
// and the array's size raised. A value outside the table makes at() throw.
std::string to_string(FileErrorKind kind) {
  constexpr std::array<std::string_view, 19> kText{
      "entity not found",
      "permission denied",
      "entity already exists",
      "is a directory",
      "read-only filesystem or storage medium",
      "invalid filename",
      "invalid input parameter",
      "operation interrupted",
      "write zero",
      "no storage space",
      "quota exceeded",
      "file too large",
      "seek on unseekable file",
      "unexpected end of file",
      "input/output error",
      "out of memory",
      "unsupported",
      "other error",
      "uncategorized error",
  };
  return std::string(kText.at(static_cast<size_t>(kind)));
}

// Takes the value as a parameter, so the caller should read errno straight after the failing call,
// before another library call can overwrite it. WriteZero, UnexpectedEof and Other are never
// returned here, as no errno maps to them; code that needs one has to name it directly.
FileErrorKind file_error_kind_from_errno(int error) {
  using F = FileErrorKind;
  switch (error) {
    case ENOENT:
      return F::NotFound;
    // Both codes become one kind, so the sentence cannot tell which of them the system gave.
    case EACCES:
    case EPERM:
      return F::PermissionDenied;
    case EEXIST:
      return F::AlreadyExists;
    case EISDIR:
      return F::IsADirectory;
    case EROFS:
      return F::ReadOnlyFilesystem;
    case ENAMETOOLONG:
      return F::InvalidFilename;
    case EINVAL:
      return F::InvalidInput;
    case EINTR:
      return F::Interrupted;
    case ENOSPC:
      return F::StorageFull;
    case EDQUOT:
      return F::QuotaExceeded;
    case EFBIG:
      return F::FileTooLarge;
    case ESPIPE:
      return F::NotSeekable;
    case EIO:
      return F::InputOutput;
    case ENOMEM:
      return F::OutOfMemory;
    // On Linux ENOTSUP has the same value as EOPNOTSUPP, so a further case for it would be a
    // duplicate label there.
    case ENOSYS:
    case EOPNOTSUPP:
      return F::Unsupported;
    // Also taken for 0, so the caller must already know that the operation failed.
    default:
      return F::Uncategorized;
  }
}

}  // namespace tovrek::session
