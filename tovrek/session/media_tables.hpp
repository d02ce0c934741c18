#pragma once
// The media side's tables that the engine holds, as one record.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "tovrek-base/bytes.hpp"
#include "tovrek-crypto/entropy.hpp"
#include "tovrek/local_conference/join_table.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/event_queue.hpp"
#include "tovrek/session/ice_plans.hpp"
#include "tovrek/session/media_calls.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {

struct CallMediaEvent {
  uint32_t call_id = 0;
  MediaEvent event;
};

struct MediaTables {
  // Seeded from the stack's media seed: STUN transaction ids, ICE credentials, DTLS randomness.
  explicit MediaTables(ByteSpan media_seed) : media_entropy(media_seed) {}

  std::map<uint32_t, std::shared_ptr<SharedMediaSession>> media_sessions;
  // Their next deadlines, earliest first; shared with the sessions, which may outlive these tables.
  std::shared_ptr<SessionDeadlines> session_deadlines = std::make_shared<SessionDeadlines>();
  MediaCalls media_calls;
  IcePlans ice_plans;
  std::deque<CallMediaEvent> media_events;
  std::shared_ptr<WakeQueue> wake_queue = std::make_shared<WakeQueue>();
  crypto::Entropy media_entropy;
  // The newest DTLS identity; calls that took an older one keep theirs.
  std::shared_ptr<const DtlsIdentity> dtls_identity;
  // The TURN client a call and its forked branches relay through, by the first call.
  std::map<uint32_t, std::shared_ptr<nat::SharedTurnClient>> call_relays;
  // A forked branch's first call, and how many branches each first call has,
  // so a call's end learns whether its relay is still wanted without reading
  // every other branch.
  std::map<uint32_t, uint32_t> fork_roots;
  std::map<uint32_t, uint32_t> fork_branches;
  // TURN clients call operations did not use, for the stack to take back.
  std::deque<TurnRelayHandoff> relay_returns;
  // Joined pairs of calls, both directions.
  local_conference::JoinTable joins;
  static constexpr size_t kMaxRelayReturns = 256;

  const CallEntry* call_entry(uint32_t call_id) const;
};

}  // namespace tovrek::session
