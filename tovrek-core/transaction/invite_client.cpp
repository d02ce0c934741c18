#include "tovrek-core/transaction/invite_client.hpp"

#include <vector>

#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {

Duration backoff(Duration t1, uint32_t n) {
  uint64_t factor = n >= 32 ? 0xFFFFFFFFu : (uint64_t{1} << n);
  return t1.saturating_mul(factor);
}

Result<NewClientTransaction, HeaderError> invite_client_new(TransactionTable<InviteClient>& table, ClientIndex& index,
                                                            const RawMessage& request, const Hop& hop,
                                                            const Timers& timers, Instant now) {
  auto key = request_key(request);
  if (!key) return make_unexpected(key.error());
  InviteClient t;
  t.reliable = hop.protocol != Transport::Udp;
  if (!t.reliable) t.armed[InviteClient::Timer::A] = now + timers.t1;
  t.armed[InviteClient::Timer::B] = now + timers.t1.saturating_mul(64);
  t.key = *key;
  t.hop = hop;
  t.request = request;
  t.timers = timers;
  SlotHandle h = table.insert(std::move(t));
  // An older transaction under the same key loses its index entry; it is
  // not looked at further.
  (void)index.insert(std::move(*key), TransactionId(TransactionKind::InviteClient, h.index, h.generation));
  return NewClientTransaction{h, request};
}

std::optional<RawMessage> ack_for_final(const RawMessageView& invite, const RawMessageView& response) {
  auto via = invite.header(KnownName::Via);
  auto from = invite.header(KnownName::From);
  auto call_id = invite.header(KnownName::CallId);
  auto cseq = invite.cseq();
  auto to = response.header(KnownName::To);
  if (!via || !from || !call_id || !cseq || !to) return std::nullopt;

  OutgoingRequest ack;
  ack.method = Method::Tag::Ack;
  ack.request_uri = std::string(invite.request_uri_text());
  ack.entries.push_back(HeaderEntry::borrowed(KnownName::Via, *via));
  ack.entries.push_back(HeaderEntry::borrowed(KnownName::From, *from));
  ack.entries.push_back(HeaderEntry::borrowed(KnownName::To, *to));
  ack.entries.push_back(HeaderEntry::borrowed(KnownName::CallId, *call_id));
  ack.entries.push_back({KnownName::CSeq, CSeqValue{cseq->number, Method::Tag::Ack}});
  if (auto mf = invite.header(KnownName::MaxForwards))
    ack.entries.push_back(HeaderEntry::borrowed(KnownName::MaxForwards, *mf));
  else
    ack.max_forwards(70);
  auto routes = invite.header_values(KnownName::Route);
  while (auto route = routes.next()) ack.entries.push_back(HeaderEntry::borrowed(KnownName::Route, *route));
  auto written = write_request(std::move(ack));
  if (!written) return std::nullopt;
  return std::move(*written);
}

InviteClient::ResponseStep InviteClient::on_response(const RawMessageView& response, Instant now) {
  ResponseStep step;
  auto status = response.status();
  if (!status) return step;
  uint16_t code = status->code();
  bool provisional = code < 200;
  bool success = code >= 200 && code < 300;

  switch (state) {
    case State::Calling:
    case State::Proceeding:
      armed[Timer::A].reset();
      armed[Timer::B].reset();
      step.pass_up = true;
      if (provisional) {
        if (state == State::Calling && cancel_pending) {
          cancel_pending = false;
          step.send_cancel = true;
        }
        state = State::Proceeding;
      } else if (success) {
        state = State::Accepted;
        armed[Timer::M] = now + timers.t1.saturating_mul(64);
      } else {
        state = State::Completed;
        if (request) ack = ack_for_final(request->view(), response);
        step.output.message = ack;
        if (reliable) {
          // Timer D is zero on a reliable hop: the transaction ends here.
          state = State::Terminated;
          armed.clear();
          step.output.ended = true;
        } else {
          armed[Timer::D] = now + Duration::from_secs(32);
        }
      }
      return step;
    case State::Accepted:
      step.pass_up = success;
      return step;
    case State::Completed:
      if (success) {
        // Another fork answered: its 2xx still goes up.
        step.pass_up = true;
      } else if (!provisional) {
        step.output.message = ack;
      }
      return step;
    default:
      return step;
  }
}

MachineOutput InviteClient::on_timer(Instant now) {
  MachineOutput out;
  auto which = armed.due(now);
  if (!which) return out;

  switch (*which) {
    case Timer::A:
      if (retransmissions < UINT32_MAX) retransmissions += 1;
      armed[Timer::A] = now + backoff(timers.t1, retransmissions);
      out.message = request;
      out.retransmission = true;
      break;
    case Timer::B:
      state = State::Terminated;
      cancel_pending = false;
      armed.clear();
      out.ended = true;
      out.end_kind = EndKind::TimedOut;
      break;
    default:  // D or M
      state = State::Terminated;
      armed.clear();
      out.ended = true;
      break;
  }
  return out;
}

}  // namespace tovrek::core
