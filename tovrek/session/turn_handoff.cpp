/*
 * Maps a TURN client failure to the numeric STUN code that stands for it. The listed kinds have
 * fixed codes, except ErrorResponse, which passes on the code carried in the error itself. A kind
 * not listed gives 0, which callers must read as no code.
 */
#include "tovrek/session/turn_handoff.hpp"

namespace tovrek::session {
namespace {

using TurnKind = nat::TurnClientError::Kind;

}  // namespace

uint16_t relay_failure_code(const nat::TurnClientError& error) {
  switch (error.kind) {
    case TurnKind::CredentialsRefused: return 401;
    case TurnKind::Forbidden: return 403;
    case TurnKind::UnknownAttribute: return 420;
    case TurnKind::AllocationMismatch: return 437;
    case TurnKind::StaleNonce: return 438;
    case TurnKind::FamilyNotSupported: return 440;
    case TurnKind::WrongCredentials: return 441;
    case TurnKind::TransportNotSupported: return 442;
    case TurnKind::PeerFamilyMismatch: return 443;
    case TurnKind::AllocationQuota: return 486;
    case TurnKind::InsufficientCapacity: return 508;
    case TurnKind::Redirected: return 300;
    case TurnKind::ErrorResponse: return error.code;
    default: return 0;
  }
}


}  // namespace tovrek::session
