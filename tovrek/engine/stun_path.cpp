#include "tovrek/engine/stun_path.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/stun/message.hpp"

namespace tovrek::engine {

using session::IcePlan;
using session::LiteAnswer;
using session::MediaSession;
using session::SessionIce;
using session::is_authentic_check;

namespace {

// The lite responder's own traffic: a check for it, or anything from the
// pair the far end nominated.
bool lite_owns(const nat::IceLite& responder, const std::optional<nat::LiteNomination>& chosen,
               const SocketAddress& from, ByteSpan bytes) {
  if (chosen && chosen->remote == from) return true;
  return is_authentic_check(bytes, responder.credentials());
}

// A session's responder also owns the checks it still answers under the
// credentials a restart replaced, and those it holds for the next ones.
bool session_lite_owns(const SessionIce::Lite& lite, const SocketAddress& from, ByteSpan bytes) {
  if (!lite.responder) return false;
  if (lite_owns(*lite.responder, lite.chosen, from, bytes)) return true;
  const auto& previous = lite.responder->previous_credentials();
  return (previous && is_authentic_check(bytes, *previous)) ||
         (lite.next_credentials && is_authentic_check(bytes, *lite.next_credentials));
}

int session_kind(MediaSession& s, const SocketAddress& local, const SocketAddress& from, ByteSpan bytes) {
  if (auto* full = std::get_if<SessionIce::Full>(&s.ice.value)) {
    switch (full->agent->owns_datagram(local, from, bytes)) {
      case nat::DatagramOwner::Agent: return 0;
      case nat::DatagramOwner::RelayClient: return 1;
      case nat::DatagramOwner::Foreign: return 2;
    }
  }
  if (auto* lite = std::get_if<SessionIce::Lite>(&s.ice.value))
    return session_lite_owns(*lite, from, bytes) ? 0 : 2;
  return from == s.negotiated.remote_address ? 0 : 2;
}

// The call record that would take an authentic check on `to` for a call
// without a media session.
bool early_check_wanted(Engine& engine, const SocketAddress& to, ByteSpan bytes) {
  for (const auto& [call, entry] : engine.media.media_calls) {
    if (entry.media_address != to || engine.media.media_sessions.contains(call) || !entry.ice) continue;
    if (is_authentic_check(bytes, nat::IceCredentials::make(entry.ice->ufrag, entry.ice->password.span()))) return true;
  }
  return false;
}

void keep_early_check(NetworkSide& network, const SocketAddress& to, const SocketAddress& from, ByteSpan bytes,
                      Instant now) {
  std::deque<EarlyCheck>& queue = network.early_checks[to];
  // A retransmission (same transaction ID) replaces its earlier copy.
  std::erase_if(queue, [&](const EarlyCheck& c) {
    return c.bytes.size() >= 20 && std::equal(c.bytes.begin() + 8, c.bytes.begin() + 20, bytes.begin() + 8);
  });
  while (queue.size() >= NetworkSide::kMaxEarlyChecks) queue.pop_front();
  queue.push_back(EarlyCheck{Bytes(bytes.begin(), bytes.end()), now, from});
}

}  // namespace

std::optional<CallSession> session_owning_datagram(const std::vector<CallSession>& sessions,
                                                   const SocketAddress& local, const SocketAddress& from,
                                                   ByteSpan bytes, int kind) {
  for (const CallSession& cs : sessions) {
    MediaSession::Guard s = MediaSession::lock(*cs.session);
    if (session_kind(*s, local, from, bytes) == kind) return cs;
  }
  return std::nullopt;
}

std::vector<CallSession> sessions_on_socket(Engine& engine, const SocketAddress& local) {
  std::vector<CallSession> out;
  for (const auto& [call, shared] : engine.media.media_sessions) {
    MediaSession::Guard s = MediaSession::lock(*shared);
    if (s->route.local_address == local) out.push_back(CallSession{call, shared});
  }
  return out;
}

std::optional<SocketAddress> plan_socket(const Engine& engine, uint32_t call, const IcePlan& plan) {
  if (const auto* lite = std::get_if<IcePlan::Lite>(&plan.value)) return lite->local;
  const session::CallEntry* entry = engine.call_entry(call);
  if (!entry) return std::nullopt;
  return entry->media_address;
}

// The calls whose ICE plan listens on `local`, in ascending order: full
// plans by their call's media address, lite ones by their own socket.
std::vector<uint32_t> plans_on_socket(const Engine& engine, const SocketAddress& local) {
  std::vector<uint32_t> out;
  for (uint32_t call : engine.media.media_calls.calls_at(local)) {
    auto plan = engine.media.ice_plans.find(call);
    if (plan != engine.media.ice_plans.end() && std::holds_alternative<IcePlan::Full>(plan->second.value))
      out.push_back(call);
  }
  const std::set<uint32_t>& lite = engine.media.ice_plans.lite_at(local);
  const size_t full = out.size();
  out.insert(out.end(), lite.begin(), lite.end());
  std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(full), out.end());
  return out;
}

bool plan_owns_datagram(const IcePlan& plan, const SocketAddress& local, const SocketAddress& from, ByteSpan bytes) {
  if (const auto* full = std::get_if<IcePlan::Full>(&plan.value))
    return full->agent && full->agent->owns_datagram(local, from, bytes) == nat::DatagramOwner::Agent;
  const auto& lite = std::get<IcePlan::Lite>(plan.value);
  return lite.responder && lite_owns(*lite.responder, lite.responder->component(1), from, bytes);
}

StunOwner Engine::stun_owner(const SocketAddress& local, const SocketAddress& from, ByteSpan bytes) {
  const std::vector<CallSession> sessions = sessions_on_socket(*this, local);
  if (auto own = session_owning_datagram(sessions, local, from, bytes, 0))
    return StunOwner{StunOwner::Session{own->call, own->session}};
  for (uint32_t call : plans_on_socket(*this, local)) {
    const IcePlan& plan = media.ice_plans.at(call);
    if (plan_socket(*this, call, plan) == local && plan_owns_datagram(plan, local, from, bytes))
      return StunOwner{StunOwner::PendingIce{}};
  }
  if (auto relay = session_owning_datagram(sessions, local, from, bytes, 1))
    return StunOwner{StunOwner::Session{relay->call, relay->session}};
  // What no session or agent owns is nobody's: handing it to whoever shares
  // the socket would let any sender feed a call's ICE or media.
  return StunOwner{};
}

bool Engine::deliver_to_pending_flows(const SocketAddress& to, const SocketAddress& from, ByteSpan bytes,
                                      Instant now) {
  // Only a flow the datagram is meant for sees it: another call's responder
  // on the same socket would refuse a check it was never sent.
  for (uint32_t call : plans_on_socket(*this, to)) {
    IcePlan& plan = media.ice_plans.at(call);
    if (plan_socket(*this, call, plan) != to || !plan_owns_datagram(plan, to, from, bytes)) continue;
    if (auto* full = std::get_if<IcePlan::Full>(&plan.value)) {
      session::fill_transaction_ids(*full->agent, full->generator);
      if (full->agent->receive(to, from, bytes, now).kind != nat::ReceiveOutcome::Kind::NotMine) return true;
      continue;
    }
    auto& lite = std::get<IcePlan::Lite>(plan.value);
    nat::LiteReply reply = lite.responder->serve_check(1, to, from, bytes);
    if (reply.kind == nat::LiteReply::Kind::Ignored) continue;
    // Bounded as a session's queue is: a host that stops draining costs no more.
    std::deque<LiteAnswer>& answers = network.lite_answers[call];
    if (session::lite_answer_fits(answers.size(), reply.bytes))
      answers.push_back(LiteAnswer{from, std::move(reply.bytes)});
    return true;
  }
  return false;
}

bool Engine::receive_stun(const SocketAddress& to, const SocketAddress& from, ByteSpan bytes, Instant now) {
  StunOwner owner = stun_owner(to, from, bytes);
  if (auto* session = std::get_if<StunOwner::Session>(&owner.value)) {
    Bytes copy(bytes.begin(), bytes.end());
    MediaSession::Guard s = MediaSession::lock(*session->session);
    return session::media_receive(*s, copy, from, now).kind != session::ReceiveOutcome::Kind::Refused;
  }
  if (std::holds_alternative<StunOwner::PendingIce>(owner.value)) return deliver_to_pending_flows(to, from, bytes, now);
  if (!early_check_wanted(*this, to, bytes)) return false;
  keep_early_check(network, to, from, bytes, now);
  return true;
}

std::optional<PendingStun> Engine::poll_stun() {
  for (auto& [call, plan] : media.ice_plans) {
    const std::optional<SocketAddress> local = plan_socket(*this, call, plan);
    if (auto* full = std::get_if<IcePlan::Full>(&plan.value)) {
      if (!full->agent || !local) continue;
      session::fill_transaction_ids(*full->agent, full->generator);
      if (auto transmit = full->agent->poll_transmit())
        return PendingStun{call, std::move(transmit->bytes), transmit->source, transmit->destination};
      continue;
    }
    auto it = network.lite_answers.find(call);
    if (it == network.lite_answers.end() || it->second.empty() || !local) continue;
    LiteAnswer answer = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) network.lite_answers.erase(it);
    return PendingStun{call, std::move(answer.bytes), *local, answer.destination};
  }
  return std::nullopt;
}

void Engine::take_early_checks(uint32_t call, Instant now) {
  network.lite_answers.erase(call);
  auto session = media.media_sessions.find(call);
  const session::CallEntry* entry = call_entry(call);
  if (session == media.media_sessions.end() || !entry) return;
  auto queued = network.early_checks.find(entry->media_address);
  if (queued == network.early_checks.end()) return;
  std::deque<EarlyCheck> checks = std::move(queued->second);
  network.early_checks.erase(queued);
  MediaSession::Guard s = MediaSession::lock(*session->second);
  // Oldest first; the agent's clock never runs back to their arrival.
  for (EarlyCheck& check : checks) (void)session::media_receive(*s, check.bytes, check.from, now);
}

}  // namespace tovrek::engine
