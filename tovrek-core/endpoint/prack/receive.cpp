// This end as UAC of reliable provisional responses (RFC 3262 section 4):
// a received reliable 101-199 is taken only in RSeq order within its early
// dialog, kept until the user agent sends its PRACK, and the PRACK names it
// by RSeq, CSeq number and method in its RAck.
#include <fmt/format.h>

#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

std::optional<std::pair<StatusCode, ProvisionalId>> Endpoint::accept_rseq(DialogHandle dialog,
                                                                          const RawMessageView& response,
                                                                          const Hop& hop) {
  auto status = response.status();
  if (!status) return std::nullopt;
  auto rseq = response.rseq();
  if (!rseq || response.count(KnownName::CSeq) != 1) return std::nullopt;
  auto cseq = response.cseq();
  if (!cseq) return std::nullopt;
  auto& last = reliable_provisionals_.last_rseq();
  if (auto seen = last.find(dialog); seen != last.end()) {
    // A repeat, or one that skips ahead, is dropped; the far end sends it
    // again until its predecessor is acknowledged.
    if (seen->second == UINT32_MAX || *rseq != seen->second + 1) return std::nullopt;
  }
  last.insert_or_assign(dialog, *rseq);
  ReliableProvisionalRecord record;
  record.hop = hop;
  record.method = std::string(cseq->method.as_str());
  record.dialog = dialog;
  record.rseq = *rseq;
  record.cseq = cseq->number;
  SlotHandle h = reliable_provisionals_.insert(std::move(record));
  return std::pair{*status, ProvisionalId{dialog, h, *rseq}};
}

void Endpoint::receive_reliable_provisional(InviteClientHandle invite, DialogHandle dialog,
                                            const RawMessageView& response, const Hop& hop) {
  auto accepted = accept_rseq(dialog, response, hop);
  if (!accepted) return;
  push_event(endpoint_event::ReliableProvisional{invite, dialog, accepted->second, accepted->first,
                                                 RawMessage::to_shared(response)});
}

Result<TransactionId, AckError> Endpoint::send_prack(const ProvisionalId& provisional, SharedBytes body, Instant now) {
  set_now(now);
  const ReliableProvisionalRecord* record = reliable_provisionals_.get(provisional.record);
  if (!record) return make_unexpected(AckError::of(AckError::Kind::NoSuchDialog));
  DialogRequestTemplate tmpl(Method::Tag::Prack);
  tmpl.max_forwards = 70;
  tmpl.header(KnownName::RAck, fmt::format("{} {} {}", record->rseq, record->cseq, record->method));
  if (body) tmpl.body("application/sdp", std::move(body));
  const DialogHandle dialog = record->dialog;
  auto sent = send_in_dialog(dialog, tmpl, now);
  if (!sent) {
    if (sent.error().kind == SendError::Kind::NoSuchDialog)
      return make_unexpected(AckError::of(AckError::Kind::NotOurCall));
    return make_unexpected(AckError::build_failed(sent.error()));
  }
  release_provisional(provisional.record.index, provisional.record.generation);
  return TransactionId(*sent);
}

}  // namespace tovrek::core
