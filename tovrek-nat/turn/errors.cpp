/*
 * Turns the error values of the TURN client into short English phrases, one overload per type.
 * Plain kinds map to fixed text; a redirect, an error response and a broken stream also print the
 * data they carry. The enum switches have no default label, so a compiler that warns about
 * unhandled enumerators can point at a new one that lacks a text.
 */
#include "tovrek-nat/turn/errors.hpp"

#include <fmt/format.h>

namespace tovrek::nat {

std::string to_string(const TurnClientError& e) {
  using K = TurnClientError::Kind;
  switch (e.kind) {
    case K::NoResponse: return "no response";
    case K::IntegrityFailed: return "every response failed its integrity check";
    case K::CredentialsRefused: return "the server refused the credentials";
    case K::AllocationMismatch: return "the server has no allocation on this 5-tuple";
    case K::WrongCredentials: return "these credentials did not create this allocation";
    case K::AllocationQuota: return "this user is at the allocation quota";
    case K::InsufficientCapacity: return "the server has nothing left to allocate";
    case K::FamilyNotSupported: return "the server does not relay that family";
    case K::TransportNotSupported: return "the server does not relay over that";
    case K::PeerFamilyMismatch: return "a peer of a family this allocation does not relay";
    case K::Forbidden: return "refused by the server's administrator";
    case K::UnknownAttribute: return "a comprehension-required attribute nobody here understands";
    // The one kind that reads alternate; the call resolves to the overload for SocketAddress, not
    // back to this function.
    case K::Redirected: return "redirected to " + to_string(e.alternate);
    case K::StaleNonce: return "the nonce keeps going stale";
    case K::MissingPasswordAlgorithms: return "the nonce promises password algorithms that are missing";
    case K::NoCommonPasswordAlgorithm: return "no password algorithm in common with the server";
    case K::EmptySuccess: return "a success response with nothing in it";
    case K::UnexpectedRelayedFamily: return "a relayed address of a family nobody asked for";
    case K::ChannelMismatch: return "the channel bindings disagree with the server";
    case K::RequestTooLarge: return "the request does not fit a message";
    // Prints the numeric code alone, so a code of 437 reads "error response 437".
    case K::ErrorResponse: return fmt::format("error response {}", e.code);
    case K::Closed: return "the connection to the server closed";
  }
  // Reached when kind was cast from a number with no enumerator; without it the function would run
  // off its end, which is undefined behaviour.
  return "unknown TURN error";
}

std::string to_string(TurnRequestError e) {
  switch (e) {
    case TurnRequestError::NotIdle: return "the client has already allocated";
    case TurnRequestError::NotAllocated: return "the client holds no allocation";
    case TurnRequestError::NoTransactionId: return "no transaction id is at hand";
    case TurnRequestError::ReservationWithEvenPort: return "a reservation token cannot go with EVEN-PORT";
    case TurnRequestError::ReservationWithFamily: return "a reservation token cannot go with an address family";
    case TurnRequestError::AdditionalFamilyWithEvenPort:
      return "an additional address family cannot go with a reserving EVEN-PORT";
    case TurnRequestError::RequestTooLarge: return "the request does not fit a message";
  }
  return "unknown TURN request error";
}

std::string to_string(TurnSendError e) {
  switch (e) {
    case TurnSendError::NotAllocated: return "the client holds no allocation";
    case TurnSendError::NoPermission: return "no permission for the peer's address";
    case TurnSendError::NoTransactionId: return "no transaction id is at hand";
    case TurnSendError::TooLarge: return "the datagram does not fit a frame";
  }
  return "unknown TURN send error";
}

std::string to_string(const TurnStreamError& e) {
  // Padding to two digits keeps a small byte readable: 4 prints as 0x04.
  if (e.kind == TurnStreamError::Kind::BadFirstByte) return fmt::format("a frame starting with 0x{:02x}", e.byte);
  // A kind other than BadFirstByte is taken as a length error, so a new kind needs its own branch
  // above. A length of 6 reads "length 6 is not a multiple of four".
  return fmt::format("length {} is not a multiple of four", e.length);
}

}  // namespace tovrek::nat
