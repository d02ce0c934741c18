#pragma once
// Who an incoming INVITE says is calling and how it asks to be alerted;
// none without one readable From, To and Call-ID. Asserted identities and
// verstat are read only from a `trusted` sender.
#include <optional>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-ua/call/identity.hpp"

namespace tovrek::ua {

class FieldPresence;

std::optional<CallIdentity> read_caller_identity(const core::RawMessage& request, bool trusted);
// The same, with the fields the request carries already found.
std::optional<CallIdentity> read_caller_identity(const core::RawMessage& request, bool trusted,
                                                 const FieldPresence& present);

}  // namespace tovrek::ua
