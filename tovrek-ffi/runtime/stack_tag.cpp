#include "tovrek-ffi/runtime/stack_tag.hpp"

#include "tovrek-ffi/runtime/handle.hpp"

namespace tovrek::ffi {

StackTag::~StackTag() { table_->release(index_, highest()); }

void StackTag::raise_highest(uint32_t generation) {
  uint32_t current = highest_.load(std::memory_order_relaxed);
  while (current < generation &&
         !highest_.compare_exchange_weak(current, generation, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

const std::shared_ptr<StackTagTable>& StackTagTable::process() {
  static auto* table = new std::shared_ptr<StackTagTable>(std::make_shared<StackTagTable>());
  return *table;
}

Result<std::shared_ptr<StackTag>, ApiError> StackTagTable::allocate() {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < kEntries; ++i) {
    Entry& e = entries_[i];
    if (e.state != State::Free) continue;
    auto tag = std::make_shared<StackTag>(shared_from_this(), static_cast<uint8_t>(i), e.generation);
    e.state = State::Taken;
    return tag;
  }
  return make_unexpected(api_error(TovrekStatus::Exhausted,
                                   "no stack tag is free: a process has {}, and a stack holds one from its creation "
                                   "until it is destroyed and no poll is still running on it",
                                   kEntries));
}

StackTagTable::Entry StackTagTable::entry(uint8_t index) const {
  std::lock_guard lock(mutex_);
  return entries_[index];
}

void StackTagTable::release(uint8_t index, uint32_t highest) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[index];
  e.generation = highest + 1;
  e.state = highest >= kLastGeneration ? State::Retired : State::Free;
}

Result<std::shared_ptr<StackTag>, ApiError> allocate_stack_tag() { return StackTagTable::process()->allocate(); }

}  // namespace tovrek::ffi
