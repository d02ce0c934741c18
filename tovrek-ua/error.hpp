/*
 * Defines the values by which operations report why they were refused. Each cause is a small
 * struct in namespace error, empty or carrying just the data its sentence needs, and Error holds
 * exactly one of them in a variant. Callers can ask for the index, fetch one cause by type, or
 * have the whole turned into a sentence. The DTMF and rate errors stand apart, and the DTMF one is
 * also wrapped as a cause.
 */
#pragma once
// Every refusal of a user-agent operation, one variant per cause, each with
// one fixed sentence; and the small refusals of DTMF and the INVITE rate.
#include <cstdint>
#include <string>
#include <variant>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/ack_error.hpp"
#include "tovrek-core/endpoint/respond_error.hpp"
#include "tovrek-core/endpoint/send_error.hpp"
#include "tovrek-core/sdp/error.hpp"
#include "tovrek-ua/agent/app_headers.hpp"
#include "tovrek-ua/call/recording/metadata.hpp"
#include "tovrek-ua/call/state.hpp"
#include "tovrek-ua/publish/publication_types.hpp"

namespace tovrek::ua {

struct DtmfError {
  enum class Kind : uint8_t { UnknownDigit, ToneTooLong, ToneTooShort };
  // A default-made error is thus an unknown digit with no duration.
  Kind kind = Kind::UnknownDigit;
  uint32_t ms = 0;  // the asked duration, ToneTooLong and ToneTooShort
  bool operator==(const DtmfError&) const = default;
};
// Named in the ToneTooShort sentence, so the text follows when the value changes.
inline constexpr uint32_t kShortestToneMs = 40;
std::string to_string(const DtmfError& error);

enum class RateError : uint8_t { ZeroBurst, ZeroInterval };
std::string to_string(RateError error);

namespace error {
struct NoSuchAccount {};
struct NoSuchCall {};
struct NoSuchSubscription {};
// Carries the state the call was in, which the sentence names.
struct WrongState {
  CallState state = CallState::Terminated;
};
struct NoRegistrar {};
// Keeps the lower layer's error whole, so a caller can still look at the exact cause and not only
// at its text.
struct Send {
  core::SendError error;
};
struct Respond {
  core::RespondError error;
};
struct Ack {
  core::AckError error;
};
struct NoSession {};
struct ChangeInProgress {};
struct CannotRenegotiate {};
struct Sdp {
  core::sdp::SdpError error;
};
struct Header {
  AppHeaderError error;
};
struct InvalidDtmf {
  DtmfError error;
};
// Both values are in bytes: the size of the refused body and the ceiling it went over.
struct MessageTooLarge {
  uint64_t size = 0;
  uint64_t limit = 0;
};
struct MessagePending {};
struct InvalidKeepalive {
  Duration interval;
};
// Both fields have the same type, so a swap would compile; `advertised` is this end's address and
// `peer` the one that has to reach it.
struct UnreachableAddress {
  IpAddress advertised;
  IpAddress peer;
};
struct NotLocated {};
// The status may itself lie in 300 to 399, when what was lacking is a Contact.
struct NotARedirection {
  uint16_t status = 0;
};
struct NoWallClock {};
struct Signing {};
struct NoSuchPublication {};
struct Publish {
  PublishError error;
};
struct NotAFocus {};
struct Recording {
  RecordingMetadataError error;
};
struct InvalidAccessToken {};
struct NotARejection {
  uint16_t status = 0;
};
}  // namespace error

// Wraps the variant in a type of its own, so that functions such as to_string can be overloaded on
// it.
struct Error {
  using Value = std::variant<error::NoSuchAccount, error::NoSuchCall, error::NoSuchSubscription, error::WrongState,
                             error::NoRegistrar, error::Send, error::Respond, error::Ack, error::NoSession,
                             error::ChangeInProgress, error::CannotRenegotiate, error::Sdp, error::Header,
                             error::InvalidDtmf, error::MessageTooLarge, error::MessagePending,
                             error::InvalidKeepalive, error::UnreachableAddress, error::NotLocated,
                             error::NotARedirection, error::NoWallClock, error::Signing, error::NoSuchPublication,
                             error::Publish, error::NotAFocus, error::Recording, error::InvalidAccessToken,
                             error::NotARejection>;
  // The position of each alternative is the number kind() returns, so a new cause belongs at the
  // end; one put in the middle would renumber all that follow.
  Value value;

  // Left implicit so that a function returning Error can simply return error::NoSession{}. A type
  // the variant cannot take fails to compile.
  template <class T>
  Error(T e) : value(std::move(e)) {}  // NOLINT: every variant converts

  // 0 (NoSuchAccount) to 27 (NotARejection).
  size_t kind() const { return value.index(); }
  // Null when another cause is held. The pointer refers into this Error, so it must not outlive it
  // or be used after a different cause is assigned.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// Stops the build when an alternative is added or removed, as a reminder to update this count and
// the range given at kind().
static_assert(std::variant_size_v<Error::Value> == 28);

std::string to_string(const Error& error);

}  // namespace tovrek::ua
