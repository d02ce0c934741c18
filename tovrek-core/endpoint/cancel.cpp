#include "tovrek-core/endpoint/cancel.hpp"

#include "tovrek-core/endpoint/build.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/header/via.hpp"
#include "tovrek-core/message/writer.hpp"
#include "tovrek-core/transaction/key.hpp"

namespace tovrek::core {
namespace {

Result<RawMessage, BuildError> write_cancel(const RawMessageView& invite, const std::string* reason) {
  if (!invite.request_method()) return make_unexpected(BuildError::missing_field("Request-URI"));
  auto via = invite.header(KnownName::Via);
  if (!via) return make_unexpected(BuildError::missing_field("Via"));
  auto from = invite.header(KnownName::From);
  if (!from) return make_unexpected(BuildError::missing_field("From"));
  auto to = invite.header(KnownName::To);
  if (!to) return make_unexpected(BuildError::missing_field("To"));
  auto call_id = invite.header(KnownName::CallId);
  if (!call_id) return make_unexpected(BuildError::missing_field("Call-ID"));
  if (invite.count(KnownName::CSeq) != 1) return make_unexpected(BuildError::missing_field("CSeq"));
  auto cseq = invite.cseq();
  if (!cseq) return make_unexpected(BuildError::missing_field("CSeq"));

  OutgoingRequest cancel;
  cancel.method = Method::Tag::Cancel;
  cancel.request_uri = std::string(invite.request_uri_text());
  cancel.entries.push_back(HeaderEntry::borrowed(KnownName::Via, *via));
  cancel.entries.push_back(HeaderEntry::borrowed(KnownName::From, *from));
  cancel.entries.push_back(HeaderEntry::borrowed(KnownName::To, *to));
  cancel.entries.push_back(HeaderEntry::borrowed(KnownName::CallId, *call_id));
  cancel.entries.push_back({KnownName::CSeq, CSeqValue{cseq->number, Method::Tag::Cancel}});
  if (auto mf = invite.header(KnownName::MaxForwards))
    cancel.entries.push_back(HeaderEntry::borrowed(KnownName::MaxForwards, *mf));
  else
    cancel.max_forwards(70);
  auto routes = invite.header_values(KnownName::Route);
  while (auto route = routes.next()) cancel.entries.push_back(HeaderEntry::borrowed(KnownName::Route, *route));
  if (reason) cancel.entries.push_back(HeaderEntry::borrowed(HeaderName::other("Reason"), *reason));
  return write_request(std::move(cancel));
}

}  // namespace

std::string to_string(const CancelError& error) {
  switch (error.kind) {
    case CancelError::Kind::NoSuchTransaction: return "no such transaction";
    case CancelError::Kind::TooLate: return "the INVITE has already had a final response";
    case CancelError::Kind::Build: return "cannot build the CANCEL: " + to_string(error.build);
  }
  return "?";
}

Result<void, CancelError> send_cancel(Endpoint& endpoint, InviteClientHandle invite, Instant now) {
  const InviteClient* t = endpoint.invite_clients().get(invite.slot());
  if (!t) return make_unexpected(CancelError::no_such_transaction());
  const Hop hop = t->hop;
  auto reasons = endpoint.cancel_reasons().find(invite);
  const std::string* reason = reasons == endpoint.cancel_reasons().end() ? nullptr : &reasons->second;
  if (!t->request) return make_unexpected(CancelError::of_build(BuildError::missing_field("Request-URI")));
  const RawMessage stored = *t->request;

  auto written = write_cancel(stored.view(), reason);
  if (!written) return make_unexpected(CancelError::of_build(written.error()));
  auto compact = compact_request(endpoint, std::move(*written), hop);
  if (!compact) return make_unexpected(CancelError::of_build(compact.error()));

  // The CANCEL shares the INVITE's branch: one under way already is found
  // under the same branch with the method CANCEL.
  auto via = Via::parse(*stored.view().header(KnownName::Via));
  if (!via) return make_unexpected(CancelError::no_such_transaction());
  auto branch = via_branch(*via);
  if (!branch) return make_unexpected(CancelError::no_such_transaction());
  if (endpoint.client_index().find(ClientKey{std::move(*branch), "CANCEL"})) return {};

  auto started = endpoint.start_request(*compact, hop, now);
  if (!started) return make_unexpected(CancelError::no_such_transaction());
  endpoint.cancelled_invites().insert(invite);
  endpoint.push_event(endpoint_event::CancelSent{invite, *started});
  return {};
}

Result<void, CancelError> Endpoint::cancel(InviteClientHandle invite, Instant now) {
  set_now(now);
  InviteClient* t = invite_clients_.get(invite.slot());
  if (!t) return make_unexpected(CancelError::no_such_transaction());
  switch (t->state) {
    case InviteClient::State::Calling: t->cancel_pending = true; return {};
    case InviteClient::State::Proceeding: return send_cancel(*this, invite, now);
    default: return make_unexpected(CancelError::too_late());
  }
}

Result<void, CancelError> Endpoint::cancel_with_reason(InviteClientHandle invite, std::string_view reason,
                                                       Instant now) {
  set_now(now);
  if (!invite_clients_.get(invite.slot())) return make_unexpected(CancelError::no_such_transaction());
  cancel_reasons_.try_emplace(invite, std::string(reason));
  return cancel(invite, now);
}

}  // namespace tovrek::core
