// The calls' media as the ABI's media, conference and media-socket exports
// reach it: sessions by call, joins, conferences drawn from the media
// generator, the RTP range and the relays of media sockets.
#include <utility>

#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/guarded.hpp"
#include "tovrek/local_conference/local_conference.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

// The engine hands out a weak reference, so the result is null once the session is gone. A
// non-null result keeps the session alive for as long as the caller holds it.
std::shared_ptr<session::SharedMediaSession> Stack::media_session(ua::CallHandle call) const {
  return engine::media_sessions_get(engine_, call).lock();
}

bool Stack::media_joined(ua::CallHandle call) const { return engine_.media.joins.partner(call).has_value(); }

Result<local_conference::LocalConference, session::MediaError> Stack::create_local_conference(bool local,
                                                                                              uint32_t sample_rate,
                                                                                              uint64_t max_members) {
  return local_conference::LocalConference::create(engine_.media.media_entropy, local, sample_rate, max_members);
}

void Stack::adopt_call_relays(Instant now) {
  auto& returns = engine_.media.relay_returns;
  while (!returns.empty()) {
    // The handoff leaves the queue before the checks below, so the loop ends and the queue is
    // emptied even when there is no NAT or TURN side; such a handoff is dropped at the end of its
    // turn.
    session::TurnRelayHandoff handoff = std::move(returns.front());
    returns.pop_front();
    if (!nat_ || !engine_.network.nat || !engine_.network.turn) continue;
    engine_.network.turn->take_back(std::move(handoff), now);
    nat_->route(engine_.network);
  }
}

std::optional<engine::RtpPortRange> Stack::rtp_port_range() const { return engine_.rtp_ports.range; }

Stack::MediaRelay Stack::media_relay(const SocketAddress& socket) const {
  const auto& turn = engine_.network.turn;
  if (!nat_ || !turn) return MediaRelay::NoServer;
  // The order decides the answer: a socket still waiting for its TURN connection reports
  // StreamOpening, and one with an allocation under way reports AllocationPending, before the
  // client test could call it Relayed.
  if (nat_->turn_asked.contains(socket)) return MediaRelay::StreamOpening;
  if (turn->allocation_pending(socket)) return MediaRelay::AllocationPending;
  return turn->has_client(socket) ? MediaRelay::Relayed : MediaRelay::NotRelayed;
}

}  // namespace tovrek::stack
