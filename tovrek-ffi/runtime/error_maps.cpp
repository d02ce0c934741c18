/*
 * Reduces the errors of the user agent and the media layer to the statuses of the ABI and pairs
 * each status with the error's text. An agent error is matched by the type its variant holds, a
 * media error by its kind. Send failures nested inside agent errors share one mapping. An error
 * without a case of its own ends as NotSent, so a newly added one builds without complaint and has
 * to be placed here by hand.
 */
#include "tovrek-ffi/runtime/error_maps.hpp"

#include <type_traits>
#include <variant>

namespace tovrek::ffi {
namespace {

// Serves both a plain send error and the send error inside a failed publication, so a change here
// alters the status of both.
TovrekStatus send_error_status(const core::SendError& error) {
  switch (error.kind) {
    case core::SendError::Kind::UnknownTransport:
      return TovrekStatus::TransportDown;
    case core::SendError::Kind::LimitReached:
      return TovrekStatus::LimitReached;
    default:
      return TovrekStatus::NotSent;
  }
}

TovrekStatus agent_status(const ua::Error& error) {
  namespace e = ua::error;
  return std::visit(
      [](const auto& v) -> TovrekStatus {
        using V = std::decay_t<decltype(v)>;
        // decay_t above strips the const reference from the visited value. Without it none of
        // these comparisons would match, and each agent error would come out as NotSent.
        if constexpr (std::is_same_v<V, e::NoRegistrar> || std::is_same_v<V, e::Sdp> ||
                      std::is_same_v<V, e::Header> || std::is_same_v<V, e::InvalidDtmf> ||
                      std::is_same_v<V, e::MessageTooLarge> || std::is_same_v<V, e::InvalidKeepalive> ||
                      std::is_same_v<V, e::NotARedirection> || std::is_same_v<V, e::Signing> ||
                      std::is_same_v<V, e::Recording>) {
          return TovrekStatus::InvalidArgument;
        } else if constexpr (std::is_same_v<V, e::WrongState> || std::is_same_v<V, e::NoSession> ||
                             std::is_same_v<V, e::ChangeInProgress> || std::is_same_v<V, e::CannotRenegotiate> ||
                             std::is_same_v<V, e::NotLocated> || std::is_same_v<V, e::NoWallClock>) {
          return TovrekStatus::WrongState;
        } else if constexpr (std::is_same_v<V, e::NoSuchAccount> || std::is_same_v<V, e::NoSuchCall> ||
                             std::is_same_v<V, e::NoSuchPublication>) {
          // NoSuchSubscription is not in this group despite its similar name; it falls through to
          // the last branch and gives NotSent.
          return TovrekStatus::StaleHandle;
        } else if constexpr (std::is_same_v<V, e::MessagePending>) {
          return TovrekStatus::Busy;
        } else if constexpr (std::is_same_v<V, e::NotAFocus>) {
          return TovrekStatus::NotAFocus;
        } else if constexpr (std::is_same_v<V, e::UnreachableAddress>) {
          return TovrekStatus::UnreachableAddress;
        } else if constexpr (std::is_same_v<V, e::Send>) {
          // v.error can be named here because if constexpr discards this branch for the other
          // types, which need not have such a member.
          return send_error_status(v.error);
        } else if constexpr (std::is_same_v<V, e::Publish>) {
          // A publication that cannot be sent fails as its send does.
          if (v.error.kind == ua::PublishError::Kind::NothingPublished) return TovrekStatus::WrongState;
          // A document the writer refuses is the host's to change, not a send that failed.
          if (v.error.kind == ua::PublishError::Kind::Unwritable) return TovrekStatus::InvalidArgument;
          return send_error_status(v.error.send);
        } else {
          // Respond, Ack, NoSuchSubscription, InvalidAccessToken.
          return TovrekStatus::NotSent;
        }
      },
      error.value);
}

TovrekStatus media_status(session::MediaError::Kind kind) {
  using K = session::MediaError::Kind;
  // Cases are grouped by resulting status. Moving a kind to another group changes what the host
  // receives while the message text stays the same.
  switch (kind) {
    case K::UnsupportedCodec:
    case K::UnknownPayload:
      return TovrekStatus::NotSupported;
    case K::NoCodecs:
    case K::BadFrameLength:
    case K::Description:
    case K::NoSrtpSuite:
    case K::Codec:
    case K::RenderDelayTooLong:
    case K::DigitTooShort:
    case K::DigitTooLong:
    case K::UnknownDigit:
    case K::RecordingRate:
    case K::ApplicationRate:
    case K::RecordingBitrate:
    case K::ConsentTone:
    case K::SameCall:
      return TovrekStatus::InvalidArgument;
    case K::NoPayloadType:
    case K::TooManyDigits:
    case K::TextBufferFull:
      return TovrekStatus::Exhausted;
    case K::NoCommonCodec:
    case K::StreamRefused:
    case K::NoDescription:
    case K::NoSuchCall:
    case K::NotRecording:
    case K::AlreadyRecording:
    case K::AlreadyJoined:
    case K::NotJoined:
    case K::JoinIncompatible:
      // NoSuchCall from the media layer lands here, while the agent error of the same name gives
      // StaleHandle, so the status depends on which layer refused.
      return TovrekStatus::WrongState;
    case K::PacketTooLong:
      return TovrekStatus::BufferTooSmall;
    case K::SrtpRequired:
      return TovrekStatus::SecurityPolicy;
    case K::Recording:
      return TovrekStatus::RecordingFailed;
    case K::NoText:
      return TovrekStatus::NotNegotiated;
    default:
      // The DTLS, ICE, keying and conference refusals, and a signalling
      // failure whose agent error travels as its text only.
      return TovrekStatus::NotSent;
  }
}

}  // namespace

ApiError agent_error_to_status(const ua::Error& error) { return ApiError(agent_status(error), ua::to_string(error)); }

// Only the kind decides the status; any further detail in the error reaches the host through the
// text alone.
ApiError engine_error_to_status(const session::MediaError& error) {
  return ApiError(media_status(error.kind), to_string(error));
}

}  // namespace tovrek::ffi
