/*
 * Walks the dropped events and answers, on the host's behalf, the calls and transfers among them;
 * entries that await nothing are skipped.
 */
#include "tovrek-ffi/events/unheard_requests.hpp"

namespace tovrek::ffi {

bool refuse_unheard_requests(StackInner& inner, const std::vector<OutboxEntry>& dropped, Instant now) {
  bool refused = false;
  for (const OutboxEntry& entry : dropped) {
    if (!entry.awaited) continue;
    const uint32_t id = entry.awaited->id;
    if (entry.awaited->kind == OutboxEntry::Awaited::Kind::Call) {
      if (inner.stack.refuse_unheard_call(id, now)) {
        inner.event_state.unheard_calls.insert(id);
        refused = true;
      }
      continue;
    }
    stack::Stack::ReferralRefusal out = inner.stack.reject_transfer(id, core::StatusCode(503), now);
    // The flag is or-ed so that a transfer with no response to send does not erase an earlier
    // refusal.
    refused = out.sent.has_value() || refused;
    // A referral ends with its refusal; no later event releases its handle.
    if (out.referral_ended) inner.calls.release(id);
  }
  return refused;
}

}  // namespace tovrek::ffi
