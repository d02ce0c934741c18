/*
 * Holds the recovery state behind a pointer, answers questions about it and turns the tick into
 * the ladder's next step once the armed deadline has passed.
 */
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/lifecycle/records.hpp"

namespace tovrek::ua {

LifecycleUsage::LifecycleUsage() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs State complete to destroy it, and the header only declares
// it.
LifecycleUsage::~LifecycleUsage() = default;
LifecycleUsage::LifecycleUsage(LifecycleUsage&&) noexcept = default;
LifecycleUsage& LifecycleUsage::operator=(LifecycleUsage&&) noexcept = default;

LifecycleState LifecycleUsage::state() const { return state_->lifecycle; }
bool LifecycleUsage::keeps_paths() const {
  switch (state_->lifecycle) {
    case LifecycleState::Running:
    case LifecycleState::Recovering:
    case LifecycleState::ResolutionLost: return true;
    // Giving up stops the keep-alives only if a registration was still awaited.
    case LifecycleState::GaveUp: return state_->gave_up_with_nothing_awaited;
    default: return false;
  }
}
const Recovery& LifecycleUsage::recovery() const { return state_->recovery; }
std::optional<Instant> LifecycleUsage::next_rung_at() const { return state_->next_rung_at; }
std::optional<Instant> LifecycleUsage::next_deadline() const { return state_->next_rung_at; }

void LifecycleUsage::handle_timeout(UsageContext& ctx, Instant now) {
  const std::optional<Instant> at = state_->next_rung_at;
  if (!at || now < *at) return;
  // Cleared before the step, which arms the next deadline itself; a ladder that ends leaves none.
  state_->next_rung_at.reset();
  step(ctx, now);
}

static_assert(Usage<LifecycleUsage>);

}  // namespace tovrek::ua
