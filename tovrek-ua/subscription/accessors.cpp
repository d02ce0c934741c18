// What the host reads of a subscription: its state, the dialogs it
// watches, the busy lamp over them, and the conference picture.
#include "tovrek-ua/subscription/records.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

bool subscription_notified(const SubscriptionRecord& s) {
  return s.state == SubscriptionState::Pending || s.state == SubscriptionState::Active;
}

int subscription_lamp_rank(DialogPhase phase) {
  switch (phase) {
    case DialogPhase::Trying: return 1;
    case DialogPhase::Proceeding: return 2;
    case DialogPhase::Early: return 3;
    case DialogPhase::Confirmed: return 4;
    case DialogPhase::Terminated:
    case DialogPhase::Unknown: return 0;
  }
  return 0;
}

}  // namespace

bool SubscriptionUsage::subscription_has_package(SubscriptionHandle id, std::string_view package) const {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return false;
  auto own = core::parse_event(as_text(ByteSpan(found->second.request.package)));
  auto asked = core::parse_event(package);
  return own && asked && own->matches(*asked);
}

uint8_t SubscriptionUsage::subscription_state(SubscriptionHandle id) const {
  auto found = state_->subscriptions.find(id);
  return found == state_->subscriptions.end() ? 255 : static_cast<uint8_t>(found->second.state);
}

const std::vector<WatchedDialog>* SubscriptionUsage::subscription_dialogs(SubscriptionHandle id) const {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end() || !subscription_notified(found->second)) return nullptr;
  return &found->second.dialogs;
}

const HeldConference* SubscriptionUsage::subscription_conference(SubscriptionHandle id) const {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end() || !subscription_notified(found->second) || !found->second.conference.entity)
    return nullptr;
  return &found->second.conference;
}

std::optional<DialogPhase> SubscriptionUsage::subscription_lamp(std::span<const WatchedDialog> dialogs) {
  if (dialogs.empty()) return std::nullopt;
  const WatchedDialog* best = &dialogs.front();
  for (const WatchedDialog& d : dialogs)
    if (subscription_lamp_rank(d.phase) >= subscription_lamp_rank(best->phase)) best = &d;
  if (subscription_lamp_rank(best->phase) == 0) return std::nullopt;
  return best->phase;
}

}  // namespace tovrek::ua
