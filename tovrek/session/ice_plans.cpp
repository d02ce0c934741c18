/*
 * Keeps the plans by call id and the index of lite responders by socket in step: a plan is indexed
 * as it enters and taken out as it leaves. Code that reaches a plan through at() or an iterator
 * must not change its kind or local address, since the index would not follow.
 */
#include "tovrek/session/ice_plans.hpp"

namespace tovrek::session {

std::pair<IcePlans::iterator, bool> IcePlans::insert_or_assign(uint32_t call, IcePlan plan) {
  auto it = plans_.find(call);
  if (it == plans_.end()) return emplace(call, std::move(plan));
  // Must come before the assignment, while the old plan still holds the address it was indexed
  // under.
  index_out(call, it->second);
  it->second = std::move(plan);
  index_in(call, it->second);
  return {it, false};
}

std::pair<IcePlans::iterator, bool> IcePlans::emplace(uint32_t call, IcePlan plan) {
  auto placed = plans_.emplace(call, std::move(plan));
  // A call that already has a plan keeps it, and the index stays untouched.
  if (placed.second) index_in(call, placed.first->second);
  return placed;
}

IcePlans::iterator IcePlans::erase(iterator it) {
  index_out(it->first, it->second);
  return plans_.erase(it);
}

size_t IcePlans::erase(uint32_t call) {
  auto it = plans_.find(call);
  if (it == plans_.end()) return 0;
  erase(it);
  return 1;
}

void IcePlans::clear() {
  plans_.clear();
  lite_.clear();
}

void IcePlans::index_in(uint32_t call, const IcePlan& plan) {
  if (const auto* lite = std::get_if<IcePlan::Lite>(&plan.value)) lite_.insert(lite->local, call);
}

void IcePlans::index_out(uint32_t call, const IcePlan& plan) {
  if (const auto* lite = std::get_if<IcePlan::Lite>(&plan.value)) lite_.erase(lite->local, call);
}

}  // namespace tovrek::session
