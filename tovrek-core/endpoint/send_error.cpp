/*
 * Maps a refused send to a phrase chosen by its kind. Each case reads at most the one member that
 * its kind fills: the field name, the limit, or a nested build, header or dialog error whose own
 * to_string supplies the rest.
 */
#include "tovrek-core/endpoint/send_error.hpp"

#include <fmt/format.h>

namespace tovrek::core {

std::string to_string(const SendError& e) {
  using K = SendError::Kind;
  switch (e.kind) {
    case K::MissingField: return fmt::format("no {}", e.field);
    case K::UnknownTransport: return "no such transport";
    case K::Build: return "cannot build the request: " + to_string(e.build);
    case K::NotKeyable: return "cannot key the transaction: " + to_string(e.header);
    case K::NeedsStreamTransport: return "too large for a datagram and no stream transport is open";
    case K::NoSuchDialog: return "no such dialog";
    case K::Dialog: return "the dialog refused it: " + to_string(e.dialog);
    case K::WrongMethod: return "that method does not go out on this call";
    case K::InviteInProgress: return "an INVITE is already in progress in this dialog";
    case K::LimitReached: return fmt::format("this end is at its limit on calls held at once ({})", e.limit);
    case K::SipsNeedsTls:
      return "a sips: request goes over TLS only, and the transport it was given is not TLS";
  }
  // Each enumerator returns inside the switch, so this answers only for a value outside them.
  return "cannot send the request";
}

}  // namespace tovrek::core
