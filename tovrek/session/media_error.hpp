#pragma once
// Every refusal and failure of the media side, each with one fixed sentence:
// what a failed media export leaves as the last error, and the reason the
// host reads in a "media failed" or "recording stopped" event.
#include <cstdint>
#include <string>
#include <variant>

#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/error.hpp"
#include "tovrek-media/opus/opus.hpp"
#include "tovrek-nat/ice/full/error.hpp"

namespace tovrek::session {

// The kind of an operating-system file error that stopped a recording.
enum class FileErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  IsADirectory,
  ReadOnlyFilesystem,
  InvalidFilename,
  InvalidInput,
  Interrupted,
  WriteZero,
  StorageFull,
  QuotaExceeded,
  FileTooLarge,
  NotSeekable,
  UnexpectedEof,
  InputOutput,
  OutOfMemory,
  Unsupported,
  Other,
  Uncategorized,
};

// The standard short description ("no storage space").
std::string to_string(FileErrorKind kind);
// The kind of an errno value from opening, writing or seeking a file.
FileErrorKind file_error_kind_from_errno(int error);

struct MediaError {
  enum class Kind : uint8_t {
    UnsupportedCodec,
    NoCodecs,
    BadFrameLength,
    UnknownPayload,
    NoPayloadType,
    Description,
    NoCommonCodec,
    StreamRefused,
    NoDescription,
    NoSuchCall,
    NoDtlsSrtp,
    DtlsIdentity,
    DtlsRole,
    DtlsFingerprint,
    DtlsHandshake,
    DtlsClosed,
    DtlsProfile,
    DtlsNeedsRtcpMux,
    DtlsFingerprintChanged,
    KeyingChanged,
    DtlsRoleChanged,
    Ice,
    IceRequired,
    IceNeedsRtcpMux,
    IcePathLost,
    NoIce,
    MovesWithIce,
    SrtpRequired,
    KeysWouldTravelInClear,
    NoSrtpSuite,
    UnusableKeying,
    Codec,
    PacketTooLong,
    RenderDelayTooLong,
    DigitTooShort,
    DigitTooLong,
    TooManyDigits,
    UnknownDigit,
    Recording,
    NotRecording,
    AlreadyRecording,
    RecordingRate,
    ApplicationRate,
    RecordingBitrate,
    ConsentTone,
    Signalling,
    SameCall,
    AlreadyJoined,
    NotJoined,
    JoinIncompatible,
    ConferenceFull,
    ConferenceIncompatible,
    InConference,
    NotInConference,
    ConferenceStereo,
    LocalFrame,
    NoText,
    TextBufferFull,
  };
  static constexpr size_t kKinds = static_cast<size_t>(Kind::TextBufferFull) + 1;

  Kind kind = Kind::NoSuchCall;
  // UnsupportedCodec: the name; UnknownPayload: the encoding; ConsentTone: the
  // check's reason; Signalling: the user agent's sentence; DtlsNeedsRtcpMux
  // and IceNeedsRtcpMux: what the far end's description did, when not its
  // answer.
  std::string text;
  // The figures, in the order the sentence names them: millis, payload, need
  // and got, hertz and frame_samples, capacity, expected and given, room,
  // bits_per_second.
  uint64_t first = 0;
  uint64_t second = 0;
  // RenderDelayTooLong, DigitTooShort, DigitTooLong: asked and the bound.
  Duration asked;
  Duration bound;
  char32_t key = 0;  // UnknownDigit
  std::variant<std::monostate, core::sdp::SdpError, nat::IceError, media::OpusError, FileErrorKind> cause;

  static MediaError of(Kind kind);
  static MediaError unsupported_codec(std::string name);
  static MediaError bad_frame_length(uint32_t millis);
  static MediaError unknown_payload(std::string encoding, uint8_t payload);
  static MediaError description(core::sdp::SdpError error);
  static MediaError ice(nat::IceError error);
  // DtlsNeedsRtcpMux or IceNeedsRtcpMux said of an offer this end refuses,
  // which keeps RTCP apart, rather than of an answer that did not join them.
  static MediaError offer_keeps_rtcp_apart(Kind kind);
  static MediaError codec(media::OpusError error);
  static MediaError packet_too_long(uint64_t need, uint64_t got);
  static MediaError render_delay_too_long(Duration asked, Duration most);
  static MediaError digit_too_short(Duration asked, Duration least);
  static MediaError digit_too_long(Duration asked, Duration most);
  static MediaError unknown_digit(char32_t key);
  static MediaError recording(FileErrorKind kind);
  static MediaError recording_rate(uint32_t hertz);
  static MediaError application_rate(uint32_t hertz);
  static MediaError recording_bitrate(uint32_t bits_per_second);
  static MediaError consent_tone(std::string reason);
  static MediaError signalling(std::string agent_sentence);
  static MediaError conference_full(uint64_t capacity);
  static MediaError conference_incompatible(uint32_t hertz, uint64_t frame_samples);
  static MediaError local_frame(uint64_t expected, uint64_t given);
  static MediaError text_buffer_full(uint64_t room);

  bool operator==(const MediaError&) const = default;
};

// The sentence.
std::string to_string(const MediaError& error);
// "UnsupportedCodec" ... "TextBufferFull".
std::string_view media_error_name(MediaError::Kind kind);
// A character as it is quoted in diagnostics: 'x', '\n', '\''.
std::string quoted_char(char32_t c);

}  // namespace tovrek::session
