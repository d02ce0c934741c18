#include "tovrek/engine/turn_relays.hpp"

#include "tovrek/engine/deadlines.hpp"
#include "tovrek/engine/queues.hpp"

#include <algorithm>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/stun/attributes.hpp"
#include "tovrek-nat/stun/message.hpp"

namespace tovrek::engine {

using session::TurnRelayHandoff;

namespace {

using TurnKind = nat::TurnClientError::Kind;


bool due_at(const std::optional<Instant>& at, Instant now) { return at && *at <= now; }

// A Binding answer from the TURN server's address belongs to the NAT mappings.
bool whole_binding_message(ByteSpan bytes) {
  auto m = nat::StunMessage::parse_whole(bytes);
  return m && m->method() == nat::kMethodBinding;
}

}  // namespace

TurnRelays::TurnRelays(const SocketAddress& server, SecretBytes username, SecretBytes password,
                       TurnTransport transport, crypto::Entropy& engine_generator)
    : username_(std::move(username)),
      password_(std::move(password)),
      server_(server),
      generator_([&] {
        const auto seed = engine_generator.draw();
        return crypto::Entropy(ByteSpan(seed.data(), seed.size()));
      }()),
      transport_(transport) {}

nat::TurnSettings TurnRelays::settings() const {
  nat::TurnSettings s;
  s.stream = stream();
  s.username = username_;
  s.password = password_;
  return s;
}

void TurnRelays::top_up(nat::TurnClient& client) {
  while (client.transaction_id_room() > 0) {
    const auto drawn = generator_.draw();
    nat::TransactionId id{};
    std::copy_n(drawn.begin(), id.size(), id.begin());
    client.push_transaction_id(id);
    if (client.transaction_id_room() == 0) break;
    std::copy_n(drawn.begin() + 12, id.size(), id.begin());
    client.push_transaction_id(id);
  }
}

void TurnRelays::queue_sends(nat::TurnClient& client, const SocketAddress& socket) {
  while (auto bytes = client.poll_transmit())
    outgoing_.push_back(OutgoingTurn{std::move(*bytes), socket, server_, transport_});
}

void TurnRelays::push_outcome(RelayOutcome outcome) {
  while (outcomes_.size() >= kMaxOutcomes) outcomes_.pop_front();
  outcomes_.push_back(std::move(outcome));
}

void TurnRelays::allocate(const SocketAddress& socket, Instant now) {
  if (active_.contains(socket)) return;
  if (auto it = parked_.find(socket); it != parked_.end()) {
    active_.emplace(socket, ActiveRelay{std::move(it->second), std::nullopt});
    parked_.erase(it);
    return;
  }
  if (socket.ip().family() != server_.ip().family()) {
    push_outcome(RelayOutcome{RelayOutcome::Failed{socket, nat::TurnClientError::of(TurnKind::FamilyNotSupported)}});
    return;
  }
  nat::TurnClient client(settings());
  top_up(client);
  if (!client.allocate(now)) {
    push_outcome(RelayOutcome{RelayOutcome::Failed{socket, nat::TurnClientError::of(TurnKind::RequestTooLarge)}});
    return;
  }
  active_.emplace(socket, ActiveRelay{std::move(client), std::nullopt});
  after_input(socket, now);
}

void TurnRelays::after_input(const SocketAddress& socket, Instant now) {
  auto it = active_.find(socket);
  if (it == active_.end()) return;
  ActiveRelay& relay = it->second;
  queue_sends(relay.client, socket);
  std::optional<nat::TurnClientError> failure;
  while (auto event = relay.client.poll_event()) {
    if (event->kind == nat::TurnEvent::Kind::Allocated) {
      relay.keepalive_at = now + kKeepaliveInterval;
      std::optional<SocketAddress> mapped;
      if (!stream()) mapped = event->mapped;
      push_outcome(RelayOutcome{RelayOutcome::Allocated{socket, event->relayed, mapped}});
    } else if (event->kind == nat::TurnEvent::Kind::Failed) {
      failure = event->error;
    }
  }
  if (!failure) return;
  active_.erase(it);
  push_outcome(RelayOutcome{RelayOutcome::Failed{socket, *failure}});
}

void TurnRelays::deallocate(nat::TurnClient client, const SocketAddress& socket, Instant now) {
  top_up(client);
  (void)client.release(now);
  queue_sends(client, socket);
}

void TurnRelays::settle_parked(const SocketAddress& socket, Instant now) {
  auto it = parked_.find(socket);
  if (it == parked_.end()) return;
  nat::TurnClient client = std::move(it->second);
  parked_.erase(it);
  // A parked client only waited for its answer; nothing else of it is sent.
  while (client.poll_transmit()) {
  }
  if (client.state() == nat::TurnState::Allocated) deallocate(std::move(client), socket, now);
}

bool TurnRelays::receive_datagram(const SocketAddress& local, const SocketAddress& from, ByteSpan bytes, Instant now) {
  if (from != server_ || stream()) return false;
  if (whole_binding_message(bytes)) return false;
  if (auto it = active_.find(local); it != active_.end()) {
    top_up(it->second.client);
    if (it->second.client.receive(bytes, now).kind == nat::TurnInput::Kind::NotTurn) return false;
    after_input(local, now);
    return true;
  }
  if (auto it = parked_.find(local); it != parked_.end()) {
    top_up(it->second);
    if (it->second.receive(bytes, now).kind == nat::TurnInput::Kind::NotTurn) return false;
    settle_parked(local, now);
    return true;
  }
  return false;
}

template <class OnMessage>
Result<StreamTaken, nat::TurnStreamError> TurnRelays::drain_stream(nat::TurnClient& client, ByteSpan bytes,
                                                                   Instant now, OnMessage on_message) {
  client.stream_receive(bytes);
  Bytes message;
  for (;;) {
    top_up(client);
    auto next = client.process_stream(message, now);
    if (!next) return make_unexpected(next.error());
    if (!*next) return StreamTaken::Taken;
    // The handler may drop the client: it says whether to go on.
    if (!on_message()) return StreamTaken::Taken;
  }
}

Result<StreamTaken, nat::TurnStreamError> TurnRelays::stream_receive(const SocketAddress& socket, ByteSpan bytes,
                                                                     Instant now) {
  if (!stream()) return StreamTaken::NotTaken;
  if (auto it = active_.find(socket); it != active_.end()) {
    auto r = drain_stream(it->second.client, bytes, now, [&] {
      after_input(socket, now);
      return active_.contains(socket);
    });
    if (!r) after_input(socket, now);  // the client closed itself: Failed
    return r;
  }
  if (auto it = parked_.find(socket); it != parked_.end()) {
    bool handled = false;
    auto r = drain_stream(it->second, bytes, now, [&] {
      handled = true;
      return false;
    });
    if (!r) {
      parked_.erase(socket);
      return r;
    }
    if (handled) settle_parked(socket, now);
    return r;
  }
  return StreamTaken::NotTaken;
}

void TurnRelays::stream_closed(const SocketAddress& socket, Instant now) {
  if (!stream()) return;
  parked_.erase(socket);
  auto it = active_.find(socket);
  if (it == active_.end()) return;
  it->second.client.stream_closed();
  after_input(socket, now);
}

void TurnRelays::release(const SocketAddress& socket, Instant now) {
  auto it = active_.find(socket);
  if (it == active_.end()) return;
  nat::TurnClient client = std::move(it->second.client);
  active_.erase(it);
  if (client.state() == nat::TurnState::Allocated) return deallocate(std::move(client), socket, now);
  if (!client.next_deadline()) return;
  parked_.insert_or_assign(socket, std::move(client));
}

std::optional<TurnRelayHandoff> TurnRelays::take_for_call(const SocketAddress& socket) {
  auto it = active_.find(socket);
  if (it == active_.end() || it->second.client.state() != nat::TurnState::Allocated) return std::nullopt;
  nat::TurnClient client = std::move(it->second.client);
  active_.erase(it);
  top_up(client);
  return TurnRelayHandoff{std::move(client), socket, server_};
}

void TurnRelays::take_back(TurnRelayHandoff handoff, Instant now) {
  top_up(handoff.client);
  const bool fits = handoff.server == server_ && handoff.client.settings().stream == stream() &&
                    !active_.contains(handoff.socket) && handoff.client.state() == nat::TurnState::Allocated;
  if (fits) {
    active_.emplace(handoff.socket, ActiveRelay{std::move(handoff.client), now + kKeepaliveInterval});
    after_input(handoff.socket, now);
    return;
  }
  (void)handoff.client.release(now);
  while (auto bytes = handoff.client.poll_transmit())
    outgoing_.push_back(OutgoingTurn{std::move(*bytes), handoff.socket, handoff.server,
                                     handoff.client.settings().stream ? transport_ : TurnTransport::Udp});
}

bool TurnRelays::has_client(const SocketAddress& socket) const {
  return active_.contains(socket) || parked_.contains(socket);
}

bool TurnRelays::allocation_pending(const SocketAddress& socket) const {
  auto it = active_.find(socket);
  return it != active_.end() && it->second.client.state() != nat::TurnState::Allocated;
}

void TurnRelays::poll(Instant now) {
  std::vector<SocketAddress> due;
  for (const auto& [socket, relay] : active_)
    if (due_at(relay.client.next_deadline(), now) || due_at(relay.keepalive_at, now)) due.push_back(socket);
  for (const SocketAddress& socket : due) {
    auto it = active_.find(socket);
    if (it == active_.end()) continue;
    ActiveRelay& relay = it->second;
    top_up(relay.client);
    if (due_at(relay.client.next_deadline(), now)) relay.client.handle_timeout(now);
    if (due_at(relay.keepalive_at, now)) {
      relay.keepalive_at = now + kKeepaliveInterval;
      const auto drawn = generator_.draw();
      nat::TransactionId id{};
      std::copy_n(drawn.begin(), id.size(), id.begin());
      if (auto indication = nat::build_keepalive_indication(id))
        outgoing_.push_back(OutgoingTurn{std::move(*indication), socket, server_, transport_});
    }
    after_input(socket, now);
  }
  std::vector<SocketAddress> parked_due;
  for (auto& [socket, client] : parked_) {
    if (due_at(client.next_deadline(), now)) {
      client.handle_timeout(now);
      while (client.poll_transmit()) {
      }
    }
    bool failed = false;
    while (auto event = client.poll_event())
      if (event->kind == nat::TurnEvent::Kind::Failed) failed = true;
    if (failed || !client.next_deadline()) parked_due.push_back(socket);
  }
  for (const SocketAddress& socket : parked_due) parked_.erase(socket);
}

std::optional<Instant> TurnRelays::next_deadline() const {
  std::optional<Instant> best;
  for (const auto& [socket, relay] : active_) {
    best = earlier_deadline(best, relay.client.next_deadline());
    best = earlier_deadline(best, relay.keepalive_at);
  }
  for (const auto& [socket, client] : parked_) best = earlier_deadline(best, client.next_deadline());
  return best;
}

std::optional<RelayOutcome> TurnRelays::pop_outcome() {
  return take_oldest(outcomes_);
}

std::optional<OutgoingTurn> TurnRelays::pop_outgoing() {
  return take_oldest(outgoing_);
}

}  // namespace tovrek::engine
