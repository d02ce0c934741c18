/*
 * Turns a DialogError into one line of text; only the Field and Uri kinds carry a nested error,
 * whose own text follows the prefix.
 */
#include "tovrek-core/endpoint/dialog_error.hpp"

namespace tovrek::core {

std::string to_string(const DialogError& e) {
  using K = DialogError::Kind;
  switch (e.kind) {
    case K::Field: return "dialog field: " + to_string(e.field);
    case K::Uri: return "dialog URI: " + to_string(e.uri);
    case K::MissingTag: return "no tag on our side of the dialog";
    case K::WrongKind: return "request where a response was expected, or the reverse";
    case K::NotDialogCreating: return "response does not establish a dialog";
    case K::NoRemoteTarget: return "no Contact to take the remote target from";
    case K::NotItsOwnRequest: return "ACK and CANCEL are built from the request they answer";
    case K::SequenceExhausted: return "local sequence number exhausted";
    case K::NoSuchDialog: return "no dialog of that name here";
  }
  // Reached only when `kind` holds a value outside the enumerators, since each of those returns
  // above.
  return {};
}

}  // namespace tovrek::core
