#pragma once
// The TURN client's errors: why an allocation, permission or channel failed
// (TurnClientError, with the fixed texts the owners report), why a request or a
// datagram could not be sent, and why a host-carried stream broke.
#include <cstdint>
#include <string>

#include "tovrek-base/net.hpp"

namespace tovrek::nat {

struct TurnClientError {
  enum class Kind : uint8_t {
    NoResponse,
    IntegrityFailed,
    CredentialsRefused,
    AllocationMismatch,
    WrongCredentials,
    AllocationQuota,
    InsufficientCapacity,
    FamilyNotSupported,
    TransportNotSupported,
    PeerFamilyMismatch,
    Forbidden,
    UnknownAttribute,
    Redirected,
    StaleNonce,
    MissingPasswordAlgorithms,
    NoCommonPasswordAlgorithm,
    EmptySuccess,
    UnexpectedRelayedFamily,
    ChannelMismatch,
    RequestTooLarge,
    ErrorResponse,
    Closed,
  };
  Kind kind = Kind::NoResponse;
  SocketAddress alternate;  // Redirected
  uint16_t code = 0;        // ErrorResponse

  static TurnClientError of(Kind kind) { return {kind, {}, 0}; }
  static TurnClientError redirected(SocketAddress to) { return {Kind::Redirected, to, 0}; }
  static TurnClientError error_response(uint16_t code) { return {Kind::ErrorResponse, {}, code}; }
  bool operator==(const TurnClientError&) const = default;
};

std::string to_string(const TurnClientError& e);

// Refusal of an operation that would send a request.
enum class TurnRequestError : uint8_t {
  NotIdle,
  NotAllocated,
  NoTransactionId,
  ReservationWithEvenPort,
  ReservationWithFamily,
  AdditionalFamilyWithEvenPort,
  RequestTooLarge,
};

std::string to_string(TurnRequestError e);

// Refusal of TurnClient::send.
enum class TurnSendError : uint8_t { NotAllocated, NoPermission, NoTransactionId, TooLarge };

std::string to_string(TurnSendError e);

// Why the bytes of a host-carried stream cannot be framed; final for the stream.
struct TurnStreamError {
  enum class Kind : uint8_t { BadFirstByte, LengthNotMultipleOfFour };
  Kind kind = Kind::BadFirstByte;
  uint8_t byte = 0;     // BadFirstByte
  uint16_t length = 0;  // LengthNotMultipleOfFour

  static TurnStreamError bad_first_byte(uint8_t b) { return {Kind::BadFirstByte, b, 0}; }
  static TurnStreamError length_not_multiple_of_four(uint16_t l) { return {Kind::LengthNotMultipleOfFour, 0, l}; }
  bool operator==(const TurnStreamError&) const = default;
};

std::string to_string(const TurnStreamError& e);

}  // namespace tovrek::nat
