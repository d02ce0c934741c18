/*
 * Learns the public address of each host socket by asking the listed STUN servers, with one record
 * per socket. New mappings and due refreshes go through probe(), which picks a server, and
 * start_probe(), which opens a transaction. Sends, timeouts and answers then meet in
 * on_probe_outcome(), which queues a request, moves to another server after a failure, or has
 * report() raise events and set the next refresh. Sockets of one address family share a current
 * server and an all-failed flag, so one socket's failure can move others. The caller supplies the
 * time, calls poll() when next_deadline() is reached, and drains both queues.
 */
#include "tovrek/engine/nat_mappings.hpp"

#include "tovrek/engine/deadlines.hpp"
#include "tovrek/engine/queues.hpp"

#include <algorithm>
#include <array>

#include "tovrek-nat/stun/message.hpp"

namespace tovrek::engine {
namespace {

// Requests at 0, 0.5, 1.5 and 3.5 s; given up at 5.5 s.
nat::StunTransaction binding_transaction() { return nat::StunTransaction(Duration::from_millis(500), 4, 4, true); }

constexpr Duration kFirstSkip = Duration::from_secs(30);
constexpr Duration kLongestSkip = Duration::from_secs(600);

bool same_family(const SocketAddress& a, const SocketAddress& b) { return a.ip().family() == b.ip().family(); }

std::array<uint8_t, 32> draw_seed(crypto::Entropy& generator) { return generator.draw(); }


}  // namespace

void StunServerList::add(const SocketAddress& address) {
  // A duplicate is ignored, so the entry already listed keeps its place and its skip.
  if (find(address)) return;
  entries.push_back(StunServerEntry{address, std::nullopt, Duration{}});
}

// Skipped servers count too: probe() falls back on them when nothing better is left.
bool StunServerList::serves_family(const SocketAddress& address) const {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const StunServerEntry& e) { return same_family(e.address, address); });
}

// The pointer leads into `entries`, so it must not be kept across an add or a change of the list.
StunServerEntry* StunServerList::find(const SocketAddress& address) {
  for (StunServerEntry& e : entries)
    if (e.address == address) return &e;
  return nullptr;
}

NatMappings::NatMappings(const SocketAddress& first_server, crypto::Entropy& engine_generator)
    : generator_([&] {
        // One draw from the engine's generator seeds a private one, which then supplies the
        // transaction ids. The seed has a name because the span only points at it.
        auto seed = draw_seed(engine_generator);
        return crypto::Entropy(ByteSpan(seed.data(), seed.size()));
      }()) {
  servers.add(first_server);
}

void NatMappings::push_event(NatEvent event) {
  while (events_.size() >= kMaxEvents) events_.pop_front();
  events_.push_back(std::move(event));
}

std::optional<NatEvent> NatMappings::pop_event() {
  return take_oldest(events_);
}

std::optional<OutgoingStun> NatMappings::pop_outgoing() {
  return take_oldest(outgoing_);
}

void NatMappings::map(const SocketAddress& socket, bool media, Instant now) {
  MappingRecord& r = mappings_[socket];
  r.media = media;
  // A media socket starts over: its old address is forgotten, so the next answer is reported as
  // Mapped even if it is the same. Other sockets keep a known address, and an unchanged answer
  // then raises no event.
  if (media) {
    r.mapped.reset();
    r.reported = false;
  } else if (!r.mapped) {
    r.reported = false;
  }
  // Media sockets stay with the family's current server while it is not skipped; others choose
  // again from the top of the list.
  if (servers.serves_family(socket)) return probe(socket, now, !media);
  r.in_flight = false;
  r.reported = true;
  r.refresh_at.reset();
  push_event(NatEvent{NatEvent::Unanswered{socket}});
}

void NatMappings::refresh(const SocketAddress& socket, Instant now) {
  auto it = mappings_.find(socket);
  if (it == mappings_.end()) return;
  probe(socket, now, !it->second.media);
}

void NatMappings::remove(const SocketAddress& socket) {
  mappings_.erase(socket);
  // Requests still queued go too, or the host would be asked to send from a socket it has given
  // up.
  std::erase_if(outgoing_, [&](const OutgoingStun& o) { return o.socket == socket; });
}

void NatMappings::set_servers(const std::vector<SocketAddress>& list, Instant now) {
  StunServerList fresh;
  for (const SocketAddress& a : list) {
    // A server listed before keeps its skip.
    if (const StunServerEntry* old = servers.find(a); old && !fresh.find(a))
      fresh.entries.push_back(*old);
    else
      fresh.add(a);
  }
  // The new list is complete before it replaces the old one, because the loop above copies skips
  // out of the old entries.
  servers = std::move(fresh);
  for (auto& [socket, r] : mappings_) {
    if (!r.awaiting_server || !servers.serves_family(socket)) continue;
    r.awaiting_server = false;
    r.refresh_at = now;
  }
}

void NatMappings::replace_servers(const std::vector<SocketAddress>& list, Instant now) {
  set_servers(list, now);
  all_failed_v4_ = false;
  all_failed_v6_ = false;
  for (auto& [socket, r] : mappings_) {
    // Queued requests were addressed by the old choice of server; the probe below queues a new
    // one.
    std::erase_if(outgoing_, [&](const OutgoingStun& o) { return o.socket == socket; });
    if (servers.serves_family(socket)) {
      probe(socket, now, true);
      // probe() fills the current server only when there is none, so the new choice is written
      // here, without a ServerChanged event.
      if (r.server) current(socket.ip().family()) = *r.server;
      continue;
    }
    r.in_flight = false;
    r.refresh_at.reset();
    r.awaiting_server = true;
    if (!r.mapped && !r.reported) {
      r.reported = true;
      push_event(NatEvent{NatEvent::Unanswered{socket}});
    }
  }
  // A family with no socket mapped was not touched by the loop, so its current server may have
  // left the list.
  for (std::optional<SocketAddress>* in_use : {&current_v4_, &current_v6_})
    if (*in_use && !servers.find(**in_use)) in_use->reset();
}

void NatMappings::probe(const SocketAddress& socket, Instant now, bool reselect) {
  const IpAddress::Family family = socket.ip().family();
  std::optional<SocketAddress> choice;
  const std::optional<SocketAddress>& in_use = current(family);
  if (!reselect && in_use) {
    const StunServerEntry* e = servers.find(*in_use);
    if (e && !e->skipped(now)) choice = *in_use;
  }
  // Without a usable current server, the first one not skipped wins, in list order. If all are
  // skipped, the one whose skip ends first is asked anyway: with skips ending at 40 s and 70 s,
  // the first of these. Reading skip_until is sound here, since skipped() is true only when it is
  // set.
  const StunServerEntry* soonest = nullptr;
  for (const StunServerEntry& e : servers.entries) {
    if (choice) break;
    if (e.address.ip().family() != family) continue;
    if (!e.skipped(now)) {
      choice = e.address;
      break;
    }
    if (!soonest || *e.skip_until < *soonest->skip_until) soonest = &e;
  }
  if (!choice && soonest) choice = soonest->address;
  if (!choice) {
    // Nothing to ask: the refresh is put away until the list changes, so the
    // poll deadline never stays in the past.
    auto it = mappings_.find(socket);
    if (it != mappings_.end()) {
      it->second.refresh_at.reset();
      it->second.awaiting_server = true;
    }
    return;
  }
  if (!current(family)) current(family) = *choice;
  start_probe(socket, *choice, now);
}

void NatMappings::start_probe(const SocketAddress& socket, const SocketAddress& server, Instant now) {
  const auto drawn = generator_.draw();
  auto it = mappings_.find(socket);
  if (it == mappings_.end()) return;
  MappingRecord& r = it->second;
  // Any earlier transaction of this socket is replaced, and with it its retransmit deadline.
  r.transaction = binding_transaction();
  r.in_flight = true;
  r.awaiting_server = false;
  r.refresh_at.reset();
  // Must be set before the outcome is handled, which returns early on a record without a server.
  r.server = server;
  nat::TransactionId id{};
  std::copy_n(drawn.begin(), id.size(), id.begin());
  const nat::TransactionStep step = r.transaction.start(id, now);
  on_probe_outcome(socket,
                   Outcome{step.kind == nat::TransactionStep::Kind::Retransmit ? Outcome::Kind::Send
                                                                                : Outcome::Kind::Failed,
                           {}},
                   now);
}

void NatMappings::set_current_server(IpAddress::Family family, const SocketAddress& server) {
  std::optional<SocketAddress>& in_use = current(family);
  // The first server of a family is taken silently; only a change from one to another is an event.
  if (in_use && *in_use != server) push_event(NatEvent{NatEvent::ServerChanged{*in_use, server}});
  in_use = server;
}

void NatMappings::on_probe_outcome(const SocketAddress& socket, Outcome outcome, Instant now) {
  auto it = mappings_.find(socket);
  if (it == mappings_.end() || !it->second.server) return;
  MappingRecord& r = it->second;
  const SocketAddress server = *r.server;
  const IpAddress::Family family = socket.ip().family();
  switch (outcome.kind) {
    case Outcome::Kind::Nothing: return;
    case Outcome::Kind::Send: outgoing_.push_back(OutgoingStun{r.transaction.request, socket, server}); return;
    case Outcome::Kind::Mapped:
      if (StunServerEntry* e = servers.find(server)) {
        e->backoff = Duration{};
        e->skip_until.reset();
      }
      // An answer rearms AllServersFailed for the family.
      all_failed(family) = false;
      set_current_server(family, server);
      return report(socket, outcome, now);
    case Outcome::Kind::Failed: break;
  }
  r.in_flight = false;
  // When several sockets fail on one server, only the first failure lengthens the skip; the rest
  // find it already skipped.
  if (StunServerEntry* e = servers.find(server); e && !e->skipped(now)) {
    // Failures in a row give 30, 60, 120, 240, 480 and then 600 s, as 960 is cut to the limit. An
    // answer sets the backoff to zero, so the next failure starts at 30 s again.
    e->backoff = e->backoff < Duration::from_secs(15) ? kFirstSkip : std::min(e->backoff * 2, kLongestSkip);
    e->skip_until = now + e->backoff;
  }
  std::optional<SocketAddress> next;
  for (const StunServerEntry& e : servers.entries)
    if (same_family(e.address, server) && !e.skipped(now)) {
      next = e.address;
      break;
    }
  if (next) {
    set_current_server(family, *next);
    // Other sockets still waiting on the failed server move along at once instead of each running
    // into its own timeout.
    for (const SocketAddress& key : mapped_sockets_matching(mappings_, socket, server)) {
      std::erase_if(outgoing_, [&](const OutgoingStun& o) { return o.socket == key; });
      start_probe(key, *next, now);
    }
    return;
  }
  // Raised once per family, until an answer or replace_servers() clears the flag.
  if (!all_failed(family)) {
    all_failed(family) = true;
    push_event(NatEvent{NatEvent::AllServersFailed{server}});
  }
  report(socket, outcome, now);
}

void NatMappings::report(const SocketAddress& socket, const Outcome& outcome, Instant now) {
  auto it = mappings_.find(socket);
  if (it == mappings_.end()) return;
  MappingRecord& r = it->second;
  const bool answered = outcome.kind == Outcome::Kind::Mapped;
  if (!r.mapped) {
    if (answered)
      push_event(NatEvent{NatEvent::Mapped{socket, outcome.mapped}});
    else if (!r.reported)
      push_event(NatEvent{NatEvent::Unanswered{socket}});
  } else if (answered && *r.mapped != outcome.mapped) {
    push_event(NatEvent{NatEvent::Moved{socket, *r.mapped, outcome.mapped}});
  }
  // A failure leaves the last known address in place, so state() still says Mapped.
  if (answered) r.mapped = outcome.mapped;
  r.in_flight = false;
  r.reported = true;
  // A media socket that never got an answer is not asked again by timer; any other is asked again
  // 25 s from now, even after a failure.
  if (r.media && !r.mapped)
    r.refresh_at.reset();
  else
    r.refresh_at = now + kRefreshInterval;
}

void NatMappings::poll(Instant now) {
  // Due sockets are listed first because handling one may restart the probes of others. Each
  // record is therefore looked up and judged afresh below.
  std::vector<SocketAddress> due;
  for (const auto& [socket, r] : mappings_) {
    const std::optional<Instant> at = r.in_flight ? r.transaction.deadline : r.refresh_at;
    if (at && *at <= now) due.push_back(socket);
  }
  for (const SocketAddress& socket : due) {
    auto it = mappings_.find(socket);
    if (it == mappings_.end()) continue;
    if (!it->second.in_flight) {
      probe(socket, now, !it->second.media);
      continue;
    }
    const nat::TransactionStep step = it->second.transaction.handle_timeout(now);
    if (step.kind == nat::TransactionStep::Kind::Retransmit)
      on_probe_outcome(socket, Outcome{Outcome::Kind::Send, {}}, now);
    else if (step.kind == nat::TransactionStep::Kind::Failed)
      on_probe_outcome(socket, Outcome{Outcome::Kind::Failed, {}}, now);
  }
}

std::optional<Instant> NatMappings::next_deadline() const {
  std::optional<Instant> best;
  // Reads the same deadline per record as poll(), so waking at this time finds that record due.
  for (const auto& [socket, r] : mappings_)
    best = earlier_deadline(best, r.in_flight ? r.transaction.deadline : r.refresh_at);
  return best;
}

bool NatMappings::receive(const SocketAddress& local, const SocketAddress& from, ByteSpan bytes, Instant now) {
  // False means the datagram was not consumed here; only listed servers are listened to.
  if (servers.entries.empty() || !servers.find(from)) return false;
  if (nat::classify_datagram(bytes) != nat::DatagramKind::Stun) return false;
  auto it = mappings_.find(local);
  if (it == mappings_.end()) return false;
  if (it->second.server != from) return true;  // another listed server's: taken and dropped
  const nat::TransactionOutcome got = it->second.transaction.receive(bytes);
  if (got.kind == nat::TransactionOutcome::Kind::Mapped)
    on_probe_outcome(local, Outcome{Outcome::Kind::Mapped, got.mapped}, now);
  else if (got.kind == nat::TransactionOutcome::Kind::Failed)
    on_probe_outcome(local, Outcome{Outcome::Kind::Failed, {}}, now);
  return true;
}

MappingState NatMappings::state(const SocketAddress& socket) const {
  auto it = mappings_.find(socket);
  if (it == mappings_.end()) return {};
  const MappingRecord& r = it->second;
  if (r.mapped) return MappingState{MappingState::Kind::Mapped, *r.mapped};
  // Pending lasts until the first outcome is reported; a later failure does not bring it back.
  return MappingState{r.reported ? MappingState::Kind::Unanswered : MappingState::Kind::Pending, {}};
}

std::optional<SocketAddress> NatMappings::mapped_address(const SocketAddress& socket) const {
  auto it = mappings_.find(socket);
  // An unknown socket and an unanswered one look alike here; state() tells them apart.
  return it == mappings_.end() ? std::nullopt : it->second.mapped;
}

std::vector<SocketAddress> mapped_sockets_matching(const std::map<SocketAddress, MappingRecord>& mappings,
                                                   const SocketAddress& socket, const SocketAddress& server) {
  std::vector<SocketAddress> out;
  // Keys are copied out because the caller then rewrites the server and in-flight fields matched
  // here. The failed socket is matched by key, its in-flight flag being already cleared.
  for (const auto& [key, r] : mappings)
    if (key == socket || (r.in_flight && r.server == server)) out.push_back(key);
  return out;
}

}  // namespace tovrek::engine
