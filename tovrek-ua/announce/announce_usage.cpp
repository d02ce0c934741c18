#include "tovrek-ua/announce/announce_usage.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/server_address.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/announce/caller.hpp"
#include "tovrek-ua/announce/records.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {
namespace {

// The From of an INVITE is the caller's to write: only one the account's
// server relayed may answer an announcement.
std::optional<core::Uri> announcing_caller(UsageContext& ctx, const event::IncomingCall& incoming) {
  if (!incoming.account) return std::nullopt;
  const AccountConfig* config = ctx.account(*incoming.account);
  const std::optional<SocketAddress> peer = ctx.calls().peer_address(incoming.call);
  if (!config || !peer || !from_account_server(*config, *peer)) return std::nullopt;
  auto from = incoming.request.from_header();
  if (!from) return std::nullopt;
  auto owned = core::Uri::parse(from->uri().text());
  if (!owned) return std::nullopt;
  return *owned;
}

}  // namespace

AnnounceUsage::AnnounceUsage() : state_(std::make_unique<State>()) {}
AnnounceUsage::AnnounceUsage(AnnounceUsage&&) noexcept = default;
AnnounceUsage& AnnounceUsage::operator=(AnnounceUsage&&) noexcept = default;
AnnounceUsage::~AnnounceUsage() = default;

void AnnounceUsage::rekey(const KeyedHash& matches) {
  state_->matches = decltype(state_->matches)(0, matches);
  state_->by_arrival.clear();
  state_->ended.clear();
}

Duration AnnounceUsage::wait() const { return state_->wait; }

std::optional<Announcement> AnnounceUsage::note_arrival(UsageContext& ctx, const event::IncomingCall& incoming,
                                                        Instant now) {
  State& s = *state_;
  if (s.matches.contains(incoming.call)) return std::nullopt;
  const CallHandle call = incoming.call;
  const std::optional<AccountId> account = incoming.account;
  std::optional<core::Uri> caller = announcing_caller(ctx, incoming);
  std::optional<size_t> winner;
  if (account && caller)
    for (size_t k = 0; k < s.announcements.size(); ++k) {
      const Announcement& a = s.announcements[k];
      if (a.account != *account || a.at + s.wait < now || !uri_matches(a.caller, *caller)) continue;
      if (!winner || a.at < s.announcements[*winner].at) winner = k;
    }
  s.matches.insert_or_assign(call, AnnouncedMatch{account, std::move(caller), now, winner.has_value()});
  s.by_arrival.emplace(now, call);
  if (!ctx.calls().contains(call)) s.ended.push_back(call);  // gone before its note
  if (!winner) return std::nullopt;
  Announcement won = std::move(s.announcements[*winner]);
  s.announcements.erase(s.announcements.begin() + static_cast<std::ptrdiff_t>(*winner));
  return won;
}

Result<Announced, Error> AnnounceUsage::announce(UsageContext& ctx, AccountId account, const core::Uri& caller,
                                                 Instant now) {
  State& s = *state_;
  if (!ctx.account(account)) return make_unexpected(Error(error::NoSuchAccount{}));
  // Kept beyond the host's call: the URI owns its text.
  auto owned = core::Uri::parse(caller.text());
  const core::Uri expected = owned ? *owned : caller;

  const CallUsage& calls = ctx.calls();
  std::optional<CallHandle> winner;
  for (const auto& [call, arrival] : s.matches) {
    if (arrival.claimed || arrival.account != account || !arrival.caller || arrival.arrived + s.wait < now ||
        !calls.contains(call) || !uri_matches(expected, *arrival.caller))
      continue;
    // The earliest; of calls offered together, the older id.
    const AnnouncedMatch* best = winner ? &s.matches.at(*winner) : nullptr;
    if (!best || arrival.arrived < best->arrived || (!(best->arrived < arrival.arrived) && call < *winner)) winner = call;
  }

  const AnnouncementId id = ctx.next_announcement_id();
  Announcement made{id, account, expected, now};
  if (winner) {
    s.matches.at(*winner).claimed = true;
    ctx.agent().announce_before_incoming(*winner, made);
  } else {
    s.announcements.push_back(std::move(made));
  }
  // So that the awaited INVITE can reach this end; an account without a
  // registrar has nothing to refresh.
  (void)ctx.agent().refresh_binding(account, now);
  return Announced{id, winner};
}

bool AnnounceUsage::forget(AnnouncementId id) {
  return std::erase_if(state_->announcements, [&](const Announcement& a) { return a.id == id; }) > 0;
}

void AnnounceUsage::add(Announcement announcement) { state_->announcements.push_back(std::move(announcement)); }

void AnnounceUsage::handle_timeout(UsageContext& ctx, Instant now) {
  State& s = *state_;
  std::vector<Announcement> expired;
  std::erase_if(s.announcements, [&](Announcement& a) {
    if (now < a.at + s.wait) return false;
    expired.push_back(std::move(a));
    return true;
  });
  for (Announcement& a : expired) ctx.push_event(event::AnnouncedCallMissing{std::move(a), s.wait});

  size_t dropped = 0;
  while (!s.by_arrival.empty() && s.by_arrival.begin()->first + s.wait < now) {
    dropped += s.matches.erase(s.by_arrival.begin()->second);
    s.by_arrival.erase(s.by_arrival.begin());
  }
  // An ended call's record may outlast this tick; its note waits for it.
  const CallUsage& calls = ctx.calls();
  std::vector<CallHandle> ended = std::exchange(s.ended, {});
  for (CallHandle call : ended) {
    auto match = s.matches.find(call);
    if (match == s.matches.end()) continue;
    if (calls.contains(call)) {
      s.ended.push_back(call);
      continue;
    }
    auto [first, last] = s.by_arrival.equal_range(match->second.arrived);
    for (auto it = first; it != last; ++it)
      if (it->second == call) {
        s.by_arrival.erase(it);
        break;
      }
    s.matches.erase(match);
    ++dropped;
  }
  if (dropped > 0) ctx.agent().arrival_notes_dropped();
}

void AnnounceUsage::call_ended(CallHandle call) {
  if (state_->matches.contains(call)) state_->ended.push_back(call);
}

// Announcements wait the same time each and are few: their list is read.
std::optional<Instant> AnnounceUsage::next_deadline() const {
  std::optional<Instant> best;
  for (const Announcement& a : state_->announcements) {
    const Instant at = a.at + state_->wait;
    if (!best || at < *best) best = at;
  }
  return best;
}

bool AnnounceUsage::contains(AnnouncementId id) const {
  for (const Announcement& a : state_->announcements)
    if (a.id == id) return true;
  return false;
}

const std::vector<Announcement>& AnnounceUsage::waiting() const { return state_->announcements; }
const Table<CallHandle, AnnouncedMatch>& AnnounceUsage::arrivals() const { return state_->matches; }

static_assert(Usage<AnnounceUsage>);

}  // namespace tovrek::ua
