// NOTIFY handling (RFC 6665): which subscription a NOTIFY outside a dialog
// belongs to (a further notifier forks one), the answer it gets, what its
// Subscription-State does, and what its body tells.
#include <algorithm>

#include "tovrek-base/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/conference/subscription.hpp"
#include "tovrek-ua/registration/timing.hpp"
#include "tovrek-ua/subscription/records.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

using core::StatusCode;

bool event_matches_package(const SubscriptionRecord& s, const core::EventHeader& event) {
  auto own = core::parse_event(as_text(ByteSpan(s.request.package)));
  return own && own->matches(event);
}

std::optional<std::string> notify_from_tag(const core::RawMessage& m) {
  auto from = m.from_header();
  if (!from) return std::nullopt;
  auto tag = from->tag();
  return tag ? std::optional<std::string>(std::string(tag->view())) : std::nullopt;
}

SubscriptionEndReason terminated_reason(const core::SubscriptionStateHeader& state) {
  static constexpr std::pair<std::string_view, SubscriptionEndReason> kReasons[] = {
      {"deactivated", SubscriptionEndReason::Deactivated}, {"probation", SubscriptionEndReason::Probation},
      {"rejected", SubscriptionEndReason::Rejected},       {"timeout", SubscriptionEndReason::Timeout},
      {"giveup", SubscriptionEndReason::GaveUp},           {"noresource", SubscriptionEndReason::NoResource},
      {"invariant", SubscriptionEndReason::Invariant},
  };
  if (auto reason = state.reason())
    for (const auto& [word, value] : kReasons)
      if (ascii_iequals(reason->view(), word)) return value;
  return SubscriptionEndReason::Unstated;
}

// Applies a dialog-info document to the held list; false when it was
// discarded as older than the last one.
struct DialogInfoStep {
  bool applied = false;
  bool missed_state = false;  // neither in sequence nor full
};

DialogInfoStep apply_dialog_info(SubscriptionRecord& s, const DialogInfo& doc) {
  const std::optional<uint32_t> last = s.dialog_info_version;
  if (last && doc.version < *last) return {};
  const bool in_sequence = !last || doc.version <= (*last == UINT32_MAX ? *last : *last + 1);
  s.dialog_info_version = doc.version;
  // A dialog reported terminated stays until the next document, so the host
  // can read how it ended; then it goes.
  std::erase_if(s.dialogs, [](const WatchedDialog& d) { return d.phase == DialogPhase::Terminated; });
  if (doc.full) s.dialogs.clear();
  for (const WatchedDialog& d : doc.dialogs) {
    auto same = std::find_if(s.dialogs.begin(), s.dialogs.end(), [&](const WatchedDialog& h) { return h.id == d.id; });
    if (same != s.dialogs.end())
      *same = d;
    else if (s.dialogs.size() < kMaxWatchedDialogs)
      s.dialogs.push_back(d);
  }
  return {true, !in_sequence && !doc.full};
}

}  // namespace

bool SubscriptionUsage::subscription_has_package(SubscriptionHandle id, std::string_view package) const {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return false;
  auto asked = core::parse_event(package);
  return asked && event_matches_package(found->second, *asked);
}

void SubscriptionUsage::route_unbound_notify(UsageContext& ctx, core::NonInviteServerHandle transaction,
                                             const core::RawMessage& notify, Instant now) {
  auto call_id = notify.call_id();
  auto to = notify.to_header();
  std::optional<core::CowText> to_tag;
  if (to) to_tag = to->tag();
  if (!call_id || !to_tag) return ctx.respond_status(transaction, StatusCode(481), now);

  std::vector<SubscriptionHandle> candidates;
  for (const auto& [id, s] : state_->subscriptions)
    if (s.call_id && *s.call_id == *call_id && s.local_tag == to_tag->view()) candidates.push_back(id);
  if (candidates.empty()) return ctx.respond_status(transaction, StatusCode(481), now);
  std::sort(candidates.begin(), candidates.end());
  auto event = notify.event();
  if (!event) return ctx.respond_status(transaction, StatusCode(489), now);
  std::erase_if(candidates, [&](SubscriptionHandle id) {
    return !event_matches_package(state_->subscriptions.at(id), *event);
  });
  if (candidates.empty()) return ctx.respond_status(transaction, StatusCode(489), now);

  auto first_with = [&](auto&& test) -> std::optional<SubscriptionHandle> {
    for (SubscriptionHandle id : candidates)
      if (test(state_->subscriptions.at(id))) return id;
    return std::nullopt;
  };
  std::optional<SubscriptionHandle> taker;
  if (std::optional<std::string> tag = notify_from_tag(notify))
    taker = first_with([&](const SubscriptionRecord& s) { return s.remote_tag == *tag; });
  if (!taker) taker = first_with([](const SubscriptionRecord& s) { return !s.dialog; });
  if (!taker) {
    // A further notifier within the fork window (RFC 6665 section 4.1.4).
    std::optional<SubscriptionHandle> parent = first_with(
        [&](const SubscriptionRecord& s) { return s.second_deadline && now < *s.second_deadline; });
    if (parent) {
      taker = fork_subscription(ctx, *parent);
      if (taker) ctx.push_event(event::SubscriptionForked{*parent, *taker});
    }
  }
  if (!taker) return ctx.respond_status(transaction, StatusCode(481), now);
  on_notify(ctx, taker, transaction, notify, now);
}

std::optional<SubscriptionHandle> SubscriptionUsage::fork_subscription(UsageContext& ctx, SubscriptionHandle parent) {
  auto found = state_->subscriptions.find(parent);
  if (found == state_->subscriptions.end()) return std::nullopt;
  const SubscriptionRecord& p = found->second;
  SubscriptionRecord sibling(p.request);
  sibling.account = p.account;
  sibling.call_id = p.call_id;
  sibling.local_tag = p.local_tag;
  sibling.cseq = p.cseq;
  sibling.granted = p.granted;
  const SubscriptionHandle id = ctx.next_subscription_handle();
  state_->subscriptions.insert_or_assign(id, std::move(sibling));
  return id;
}

void SubscriptionUsage::on_notify(UsageContext& ctx, std::optional<SubscriptionHandle> id,
                                  core::NonInviteServerHandle transaction, const core::RawMessage& notify,
                                  Instant now) {
  auto found = id ? state_->subscriptions.find(*id) : state_->subscriptions.end();
  if (found == state_->subscriptions.end()) return ctx.respond_status(transaction, StatusCode(481), now);
  SubscriptionRecord& s = found->second;
  auto event = notify.event();
  if (!event || !event_matches_package(s, *event)) return ctx.respond_status(transaction, StatusCode(489), now);
  // Missing, repeated or naming no state.
  auto state = notify.subscription_state();
  if (!state) return ctx.respond_status(transaction, StatusCode(400), now);

  const bool terminated = state->state == core::SubscriptionStateHeader::State::Terminated;
  const bool creates_dialog = !terminated && !s.dialog;
  if (creates_dialog) {
    if (auto dialog = ctx.endpoint().join_dialog(transaction, s.cseq != 0, s.cseq)) {
      s.dialog = dialog;
      hold_dialog(*id, *dialog);
      s.remote_tag = notify_from_tag(notify);
    }
  }
  ctx.respond_status(transaction, StatusCode(200), now);
  if (creates_dialog && !s.dialog)
    return on_subscription_terminated(ctx, *id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt);
  if (!terminated) return on_notify_state(ctx, *id, *state, notify, now);

  if (s.ending) return on_subscription_terminated(ctx, *id, SubscriptionEndReason::Unsubscribed, std::nullopt, std::nullopt);
  const SubscriptionEndReason reason = terminated_reason(*state);
  std::optional<uint32_t> retry_after;
  if (auto r = state->retry_after(); r && r->fits) retry_after = r->value;
  if (reason == SubscriptionEndReason::Rejected || reason == SubscriptionEndReason::NoResource ||
      reason == SubscriptionEndReason::Invariant)
    return on_subscription_terminated(ctx, *id, reason, std::nullopt, std::nullopt);
  on_subscribe_response(ctx, *id, reason, std::nullopt, std::nullopt, retry_after, now);
}

void SubscriptionUsage::on_notify_state(UsageContext& ctx, SubscriptionHandle id,
                                        const core::SubscriptionStateHeader& state, const core::RawMessage& notify,
                                        Instant now) {
  SubscriptionRecord& s = state_->subscriptions.at(id);
  uint64_t e = s.granted.secs();
  if (auto given = state.expires(); given && given->fits) e = given->value;
  if (e == 0) e = s.request.expires.secs();
  const Duration granted = Duration::from_secs(e);
  const SubscriptionState before = s.state;
  s.granted = granted;
  s.failed_refreshes = 0;
  s.state = state.state == core::SubscriptionStateHeader::State::Pending ? SubscriptionState::Pending
                                                                         : SubscriptionState::Active;
  const Duration refresh = std::max(refresh_after(granted, std::nullopt), Duration::from_secs(1));
  set_expiry(id, now + granted);
  set_send(id, now + refresh, static_cast<uint8_t>(NextAction::Refresh));
  if (s.state != before) ctx.push_event(event::Subscribed{id, s.state, granted, refresh});
  on_notify_body(ctx, id, notify, now);
}

void SubscriptionUsage::on_notify_body(UsageContext& ctx, SubscriptionHandle id, const core::RawMessage& notify,
                                       Instant now) {
  const bool has_body = !notify.body_bytes().empty();
  auto type = notify.content_type();
  auto body_is = [&](std::string_view subtype) { return has_body && type && type->is("application", subtype); };

  std::optional<DialogInfo> info;
  if (body_is("dialog-info+xml")) {
    if (auto doc = DialogInfoReader::read(notify.body_bytes())) {
      DialogInfoStep step = apply_dialog_info(state_->subscriptions.at(id), *doc);
      if (step.applied) info = std::move(*doc);
      if (step.missed_state) resubscribe_for_full_state(ctx, id, now);
    }
  } else if (body_is("simple-message-summary")) {
    if (auto summary = MessageSummaryReader::read(notify.body_bytes())) {
      const MessageClass* voice = summary->voice_messages();
      event::MessagesWaiting waiting{id, summary->waiting, summary->account};
      if (voice) {
        waiting.new_ = voice->counts.new_;
        waiting.old = voice->counts.old;
        waiting.urgent_new = voice->urgent.new_;
        waiting.urgent_old = voice->urgent.old;
      }
      if (auto s = state_->subscriptions.find(id); s != state_->subscriptions.end())
        s->second.summary = std::make_shared<const MessageSummary>(std::move(*summary));
      ctx.push_event(std::move(waiting));
    }
  }
  ctx.push_event(event::Notified{id, notify, std::move(info)});

  if (subscription_has_package(id, "conference")) {
    auto update = ConferenceSubscription::apply(state_->subscriptions.at(id).conference, notify);
    if (update && *update) {
      switch (**update) {
        case ConferenceUpdate::Applied:
          ctx.push_event(event::ConferenceChanged{id, ConferenceUpdate::Applied});
          break;
        case ConferenceUpdate::Ended:
          ctx.push_event(event::ConferenceChanged{id, ConferenceUpdate::Ended});
          unsubscribe(ctx, id, now);
          ctx.pump(now);
          break;
        case ConferenceUpdate::Resubscribe:
          resubscribe_for_full_state(ctx, id, now);
          break;
        case ConferenceUpdate::Stale:
        case ConferenceUpdate::AwaitingFullState:
          break;
      }
    }
  }
  if (subscription_has_package(id, "presence") && body_is("pidf+xml")) {
    if (auto presence = PidfReader::read(notify.body_bytes())) {
      state_->subscriptions.at(id).presence = std::make_shared<const Presence>(*presence);
      ctx.push_event(event::PresenceChanged{id, std::move(*presence)});
    }
  }
}

void SubscriptionUsage::resubscribe_for_full_state(UsageContext& ctx, SubscriptionHandle id, Instant now) {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return;
  if (state_->send.at(id) && found->second.next_action() == NextAction::AwaitNotify) return;
  resubscribe(ctx, id, now);
}

}  // namespace tovrek::ua
