/*
 * Maps a refused response to a short phrase chosen by its kind, and for a failed build appends the
 * text of the nested build error, which the other kinds leave unread.
 */
#include "tovrek-core/endpoint/respond_error.hpp"

namespace tovrek::core {

std::string to_string(const RespondError& e) {
  using K = RespondError::Kind;
  switch (e.kind) {
    case K::NoSuchTransaction: return "no such transaction";
    case K::Build: return "cannot build the response: " + to_string(e.build);
    case K::TooLate: return "the transaction has already answered";
    case K::MustBeReliable: return "this INVITE requires 100rel";
    case K::NotProvisional: return "only 101 to 199 may be sent reliably";
    case K::NotOffered: return "the far end did not offer 100rel";
    case K::StillUnacknowledged: return "the previous reliable response is unacknowledged";
  }
  // The switch returns for each enumerator, so only a value outside them gets here.
  return "no such transaction";
}

}  // namespace tovrek::core
