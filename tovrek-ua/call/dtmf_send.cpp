// A call's keys sent as INFO requests in its dialog, strictly one at a
// time: the next goes once the previous one's 2xx came back, and any other
// outcome drops the rest. The host's command queues them (call_commands.cpp).
#include <string>

#include "tovrek-base/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_dtmf.hpp"
#include "tovrek-ua/call/call_records.hpp"

namespace tovrek::ua {

// Sends one key without looking at the queue, and needs the call to have a dialog. On an error
// nothing has been recorded for the key, so the caller decides what becomes of those behind it.
Result<void, Error> CallDtmf::send_dtmf_info(UsageContext& ctx, CallHandle call, DtmfKey key, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  if (!found->second.signalling.dialog) return make_unexpected(Error(error::WrongState{found->second.state}));

  std::string body(1, key.digit);
  // Key 5 at 160 ms gives the lines Signal=5 and Duration=160, each ended by CRLF; a plain key
  // gives the single character 5.
  if (!key.plain) body = "Signal=" + body + "\r\nDuration=" + std::to_string(key.duration_ms) + "\r\n";
  core::DialogRequestTemplate info{core::Method(core::Method::Tag::Info)};
  info.body(key.plain ? "application/dtmf" : "application/dtmf-relay",
            std::make_shared<const Bytes>(body.begin(), body.end()));
  auto sent = ctx.endpoint().send_in_dialog(*found->second.signalling.dialog, info, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  const core::TransactionId transaction(*sent);
  calls_.track_call_request(call, transaction, CallRequestKind::Info);
  // Filed before the pump, so that a response handled from then on finds its digit.
  state_.info_transactions.insert_or_assign(transaction, key.digit);
  ctx.pump(now);
  return {};
}

void CallDtmf::on_dtmf_info_response(UsageContext& ctx, core::TransactionId transaction, CallHandle call,
                                      core::StatusCode status, Instant now) {
  auto entry = state_.info_transactions.find(transaction);
  if (entry == state_.info_transactions.end()) return;
  const char digit = entry->second;
  // Removed before the event and the next send, so a second report for the same transaction does
  // nothing.
  state_.info_transactions.erase(entry);
  ctx.push_event(event::DtmfSent{call, digit, status});

  auto queue = state_.dtmf_queues.find(call);
  if (queue == state_.dtmf_queues.end()) return;
  const uint16_t code = status.code();
  // The queue's entry stays while its last key is in flight. With 1 sent and 2 and 3 queued, it is
  // the 2xx for 3 that finds the queue empty and removes it.
  if (code < 200 || code > 299 || queue->second.empty()) {
    state_.dtmf_queues.erase(queue);
    return;
  }
  const DtmfKey next = queue->second.front();
  queue->second.pop_front();
  if (!send_dtmf_info(ctx, call, next, now)) {
    // Erased by call, as the iterator may not have outlived the send.
    state_.dtmf_queues.erase(call);
    // No response can come for a request that was not sent, so its outcome is reported here as
    // 503.
    ctx.push_event(event::DtmfSent{call, next.digit, core::StatusCode(503)});
  }
}

}  // namespace tovrek::ua
