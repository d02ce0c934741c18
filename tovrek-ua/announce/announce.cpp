// Announced calls: a host that expects a caller names it, and learns which
// incoming call that was (CallAnnounced, just before the call's
// IncomingCall) or that none came in time (AnnouncedCallMissing, from the
// tick). Either may come first: an offered call is kept for the same wait
// and claimed by a later announcement.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/server_address.hpp"
#include "tovrek-ua/announce/caller.hpp"

namespace tovrek::ua {

bool Agent::announcement_expiry(const Announcement& announcement, Instant now) const {
  return now < announcement.at + announcement_wait_;
}

// The From of an INVITE is the caller's to write: only one the account's
// server relayed may answer an announcement.
std::optional<core::Uri> Agent::announcing_caller(const event::IncomingCall& incoming) const {
  if (!incoming.account) return std::nullopt;
  const AccountConfig* config = account(*incoming.account);
  auto call = tables_.calls.find(incoming.call);
  if (!config || call == tables_.calls.end() || !call->second.peer_address ||
      !from_account_server(*config, *call->second.peer_address))
    return std::nullopt;
  auto from = incoming.request.from_header();
  if (!from) return std::nullopt;
  auto owned = core::Uri::parse(from->uri().text());
  if (!owned) return std::nullopt;
  return *owned;
}

void Agent::sweep_announced_calls(Instant now) {
  if (!std::exchange(arrivals_unexamined_, false)) return;
  // Only the arrivals queued since the last match are looked at, so a host
  // that polls seldom does not have every queued event looked at again.
  const size_t from = std::exchange(arrivals_rescan_, false) ? 0 : events_.size() - events_unexamined_;
  events_unexamined_ = 0;
  // Where each won announcement goes: before its call's IncomingCall.
  std::vector<std::pair<size_t, event::CallAnnounced>> won_at;
  for (size_t i = from; i < events_.size(); ++i) {
    const auto* incoming = events_.at(i).get<event::IncomingCall>();
    if (!incoming || tables_.announced_matches.contains(incoming->call)) continue;
    const CallHandle call = incoming->call;
    const std::optional<AccountId> account = incoming->account;
    std::optional<core::Uri> caller = announcing_caller(*incoming);
    std::optional<size_t> winner;
    if (account && caller)
      for (size_t k = 0; k < tables_.announcements.size(); ++k) {
        const Announcement& a = tables_.announcements[k];
        if (a.account != *account || a.at + announcement_wait_ < now || !uri_matches(a.caller, *caller)) continue;
        if (!winner || a.at < tables_.announcements[*winner].at) winner = k;
      }
    tables_.announced_matches.insert_or_assign(call, AnnouncedMatch{account, std::move(caller), now, winner.has_value()});
    if (!winner) continue;
    Announcement won = std::move(tables_.announcements[*winner]);
    tables_.announcements.erase(tables_.announcements.begin() + static_cast<std::ptrdiff_t>(*winner));
    won_at.emplace_back(i, event::CallAnnounced{call, std::move(won)});
  }
  if (won_at.empty()) return;
  std::vector<Event> queued;
  while (auto e = events_.pop()) queued.push_back(std::move(*e));
  size_t next = 0;
  for (size_t i = 0; i < queued.size(); ++i) {
    if (next < won_at.size() && won_at[next].first == i) events_.push(std::move(won_at[next++].second));
    events_.push(std::move(queued[i]));
  }
}

void Agent::announce_before_incoming(CallHandle call, const Announcement& announcement) {
  std::vector<Event> queued;
  while (auto e = events_.pop()) queued.push_back(std::move(*e));
  auto incoming = std::find_if(queued.begin(), queued.end(), [&](const Event& e) {
    const auto* in = e.get<event::IncomingCall>();
    return in && in->call == call;
  });
  // A host that already has the IncomingCall learns the call from announce's answer.
  if (incoming != queued.end()) {
    queued.insert(incoming, event::CallAnnounced{call, announcement});
    // The inserted event may fall among those not yet looked at.
    if (events_unexamined_ > 0) ++events_unexamined_;
  }
  for (Event& e : queued) events_.push(std::move(e));
}

Result<Agent::Announced, Error> Agent::announce(AccountId account, const core::Uri& caller, Instant now) {
  if (!tables_.accounts.contains(account)) return make_unexpected(Error(error::NoSuchAccount{}));
  // Kept beyond the host's call: the URI owns its text.
  auto owned = core::Uri::parse(caller.text());
  const core::Uri expected = owned ? *owned : caller;

  std::optional<CallHandle> winner;
  for (const auto& [call, arrival] : tables_.announced_matches) {
    if (arrival.claimed || arrival.account != account || !arrival.caller || arrival.arrived + announcement_wait_ < now ||
        !tables_.calls.contains(call) || !uri_matches(expected, *arrival.caller))
      continue;
    // The earliest; of calls offered together, the older id.
    const AnnouncedMatch* best = winner ? &tables_.announced_matches.at(*winner) : nullptr;
    if (!best || arrival.arrived < best->arrived || (!(best->arrived < arrival.arrived) && call < *winner)) winner = call;
  }

  const AnnouncementId id = next_announcement_id();
  Announcement made{id, account, expected, now};
  if (winner) {
    tables_.announced_matches.at(*winner).claimed = true;
    announce_before_incoming(*winner, made);
  } else {
    tables_.announcements.push_back(std::move(made));
  }
  // So that the awaited INVITE can reach this end; an account without a
  // registrar has nothing to refresh.
  (void)refresh_binding(account, now);
  return Announced{id, winner};
}

bool Agent::forget_announcement(AnnouncementId id) {
  return std::erase_if(tables_.announcements, [&](const Announcement& a) { return a.id == id; }) > 0;
}

}  // namespace tovrek::ua
