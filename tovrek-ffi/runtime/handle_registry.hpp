#pragma once
// A process-wide registry of shared items behind handles of one kind: slots
// of {reference, generation, stack tag} with a free list, behind a mutex held
// only for a few steps. A lookup clones the reference under the mutex and
// lets go of it at once; the caller works on its own reference.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/runtime/handle.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

template <class T>
class HandleRegistry {
 public:
  explicit HandleRegistry(HandleKind kind) : kind_(kind) {}
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  HandleKind kind() const { return kind_; }

  // A new handle for the item, or status 7 with `exhausted_message`; a
  // refused item is released.
  Result<TovrekHandle, ApiError> insert(std::shared_ptr<T> item, uint8_t tag, std::string_view exhausted_message) {
    std::shared_ptr<T> previous;  // released after the mutex
    Locked locked(*this);
    auto& slots = slots_;
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
      if (index >= slots.size() || index >= kIndexLimit || slots[index].generation >= kGenerationLimit) {
        return make_unexpected(ApiError(TovrekStatus::Exhausted, std::string(exhausted_message)));
      }
      Slot& slot = slots[index];
      slot.tag = tag;
      previous = std::exchange(slot.reference, std::move(item));
    } else {
      if (slots.size() >= kIndexLimit) {
        return make_unexpected(ApiError(TovrekStatus::Exhausted, std::string(exhausted_message)));
      }
      index = static_cast<uint32_t>(slots.size());
      slots.push_back(Slot{std::move(item), 1, tag});
    }
    return encode_handle(slots[index].generation, kind_, tag, index);
  }

  // A new reference to the item, or the handle's refusal.
  Result<std::shared_ptr<T>, ApiError> lookup(TovrekHandle handle) {
    HandleFields fields = decode_handle(handle);
    if (auto refused = check_handle_kind(fields, kind_)) return make_unexpected(std::move(*refused));
    {
      // A current handle takes nothing under the mutex that can fail, so the
      // watch for a failure unwinding is left to the refusals.
      std::lock_guard lock(mutex_);
      if (slot_current(fields)) return slots_[fields.index].reference;
    }
    Locked locked(*this);
    return locked.lookup_fields(fields);
  }

  // `read(const T&)` run under the mutex on the item behind a current handle,
  // with no reference taken: for a caller that needs only a few of the item's
  // fields, or a reference of its own to something the item names. The
  // refusals are lookup's.
  template <class Read>
  auto with_current(TovrekHandle handle, Read&& read) -> Result<std::invoke_result_t<Read, const T&>, ApiError> {
    static_assert(std::is_nothrow_invocable_v<Read, const T&>, "nothing run under the mutex may fail");
    HandleFields fields = decode_handle(handle);
    if (auto refused = check_handle_kind(fields, kind_)) [[unlikely]] return make_unexpected(std::move(*refused));
    {
      std::lock_guard lock(mutex_);
      if (slot_current(fields)) [[likely]]
        return std::forward<Read>(read)(std::as_const(*slots_[fields.index].reference));
    }
    return with_refused(fields, std::forward<Read>(read));
  }

  // Takes the item out of its slot; every later use of the handle is "gone".
  Result<std::shared_ptr<T>, ApiError> remove(TovrekHandle handle) {
    HandleFields fields = decode_handle(handle);
    if (auto refused = check_handle_kind(fields, kind_)) return make_unexpected(std::move(*refused));
    Locked locked(*this);
    if (auto refused = check_slot(fields)) return make_unexpected(std::move(*refused));
    Slot& slot = slots_[fields.index];
    std::shared_ptr<T> taken = std::move(slot.reference);
    slot.reference.reset();
    if (slot.generation < kLastGeneration) {
      ++slot.generation;
      free_.push_back(fields.index);
    }
    return taken;
  }

  // The registry's mutex held across several lookups.
  class Locked {
   public:
    explicit Locked(HandleRegistry& registry)
        : registry_(registry), lock_(registry.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Locked() {
      if (std::uncaught_exceptions() > exceptions_) registry_.poisoned_ = true;
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    Result<std::shared_ptr<T>, ApiError> lookup(TovrekHandle handle) {
      HandleFields fields = decode_handle(handle);
      if (auto refused = check_handle_kind(fields, registry_.kind_)) return make_unexpected(std::move(*refused));
      return lookup_fields(fields);
    }

   private:
    friend class HandleRegistry;
    Result<std::shared_ptr<T>, ApiError> lookup_fields(const HandleFields& fields) {
      if (auto refused = registry_.check_slot(fields)) return make_unexpected(std::move(*refused));
      return registry_.slots_[fields.index].reference;
    }

    HandleRegistry& registry_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  Locked lock() { return Locked(*this); }

  // Set when a failure unwound while the mutex was held; the registry is
  // used all the same.
  bool poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  struct Slot {
    std::shared_ptr<T> reference;
    uint32_t generation = 1;
    uint8_t tag = 0;
  };

  // with_current's way for a handle that was not current: out of the path
  // every current handle takes.
  template <class Read>
  [[gnu::cold, gnu::noinline]] auto with_refused(const HandleFields& fields, Read&& read)
      -> Result<std::invoke_result_t<Read, const T&>, ApiError> {
    Locked locked(*this);
    auto refused = locked.lookup_fields(fields);
    if (!refused) return make_unexpected(std::move(refused.error()));
    // Current again: the slot was refilled between the two locks.
    return std::forward<Read>(read)(std::as_const(**refused));
  }

  // Under the mutex: whether the handle names the item its slot holds.
  bool slot_current(const HandleFields& fields) const noexcept {
    if (fields.index >= slots_.size()) return false;
    const Slot& slot = slots_[fields.index];
    return slot.generation == fields.generation && slot.tag == fields.tag && slot.reference != nullptr;
  }

  // Under the mutex.
  std::optional<ApiError> check_slot(const HandleFields& fields) const {
    if (fields.index >= slots_.size()) return not_a_handle();
    const Slot& slot = slots_[fields.index];
    if (slot.generation != fields.generation) return handle_gone();
    if (slot.tag != fields.tag) return not_a_handle();
    if (!slot.reference) return handle_gone();
    return std::nullopt;
  }

  const HandleKind kind_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

// The three process-wide registries, each created empty on first use and
// kept for the life of the process. Each serves one held type.
template <class Stack>
HandleRegistry<Stack>& stack_registry() {
  static auto* registry = new HandleRegistry<Stack>(HandleKind::Stack);
  return *registry;
}

template <class Media>
HandleRegistry<Media>& call_media_registry() {
  static auto* registry = new HandleRegistry<Media>(HandleKind::CallMedia);
  return *registry;
}

template <class Conference>
HandleRegistry<Conference>& local_conference_registry() {
  static auto* registry = new HandleRegistry<Conference>(HandleKind::LocalConference);
  return *registry;
}

}  // namespace tovrek::ffi
