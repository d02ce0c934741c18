// Answers the endpoint gives through a server transaction: built from the
// transaction's request with its local tag, then handed to its machine, so
// they are retransmitted and absorbed like the user agent's own responses.
#include <utility>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {

void Endpoint::answer_with_template(TransactionId id, const ResponseTemplate& tmpl, const Hop& hop, Instant now) {
  const RawMessage* request = nullptr;
  if (id.kind == TransactionKind::InviteServer) {
    if (const InviteServer* t = invite_servers_.get(id.slot()); t && t->request) request = &*t->request;
  } else if (id.kind == TransactionKind::NonInviteServer) {
    if (const NonInviteServer* t = non_invite_servers_.get(id.slot()); t && t->request) request = &*t->request;
  }
  if (!request) return;
  // The request stays with its transaction while the response is built.
  RawMessage kept = *request;
  auto built = build_response(kept, tmpl, local_tag_for(id));
  if (!built) return;
  hand_response(id, *built, hop, now);
}

void Endpoint::answer_status(NonInviteServerHandle h, StatusCode status, const Hop& hop, Instant now) {
  const NonInviteServer* t = non_invite_servers_.get(h.slot());
  if (!t || !t->request) return;
  RawMessage request = *t->request;
  std::string tag = local_tag_for(h);
  OutgoingResponse response = build_response_headers(request, status);
  add_to_tag(response, tag);
  auto written = write_response(std::move(response));
  if (!written) return;
  hand_response(h, *written, hop, now);
}

}  // namespace tovrek::core
