/*
 * Pairs announcements with offered calls, whichever comes first, over one shared State.
 * note_arrival looks for a waiting announcement and hands the winner to its caller; won or not, it
 * files a note of the call, which AnnounceCommands::announce may claim later if it is still
 * unclaimed. A note lives in matches and is indexed in by_arrival under its arrival instant, so
 * the two have to change together. call_ended only queues a noted call in ended; handle_timeout
 * does the dropping, and also reports announcements whose wait ran out as missing.
 */
#include "tovrek-ua/announce/announce_usage.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "tovrek-ua/agent/server_address.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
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

// The arrivals start empty under the new key, so by_arrival and ended are cleared with them: their
// entries would name notes that no longer exist. Waiting announcements are kept.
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
      // The last instant of the wait still counts: with a wait of 20 s, an announcement made at
      // 100 s matches a call noted at 120 s but none after it, provided no tick at 120 s has
      // already taken it out.
      if (a.account != *account || a.at + s.wait < now || !uri_matches(a.caller, *caller)) continue;
      if (!winner || a.at < s.announcements[*winner].at) winner = k;
    }
  s.matches.insert_or_assign(call, AnnouncedMatch{account, std::move(caller), now, winner.has_value()});
  s.by_arrival.emplace(now, call);
  // call_ended skips a call that has no note yet, so a call already gone is queued here; otherwise
  // its note would stay until its wait ran out.
  if (!ctx.calls().contains(call)) s.ended.push_back(call);  // gone before its note
  if (!winner) return std::nullopt;
  Announcement won = std::move(s.announcements[*winner]);
  s.announcements.erase(s.announcements.begin() + static_cast<std::ptrdiff_t>(*winner));
  return won;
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
  // Taken out first, because calls that still have a record are put back into s.ended while this
  // list is read.
  std::vector<CallHandle> ended = std::exchange(s.ended, {});
  for (CallHandle call : ended) {
    auto match = s.matches.find(call);
    if (match == s.matches.end()) continue;
    if (calls.contains(call)) {
      s.ended.push_back(call);
      continue;
    }
    // The index key is rebuilt from the note's own arrival instant, so this has to come before the
    // note is erased.
    s.by_arrival.erase({match->second.arrived, call});
    s.matches.erase(match);
    ++dropped;
  }
  if (dropped > 0) ctx.arrival_notes_dropped();
}

void AnnounceUsage::call_ended(CallHandle call) {
  if (state_->matches.contains(call)) state_->ended.push_back(call);
}

// Announcements wait the same time each and are few: their list is read.
std::optional<Instant> AnnounceUsage::next_deadline() const {
  // Notes of arrivals add no deadline of their own; those past their wait go whenever the tick
  // next runs.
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
