#pragma once
// A stack's table of handles of one kind (accounts, calls, subscriptions,
// announced calls, dialogs waiting to be resolved, message sends), each
// standing for an internal id. Guarded by the stack mutex. Released entries
// come back with a raised generation; the stack's tag and its generation
// floor tell this stack's handles from those of any other. The live entries
// are indexed by value, so that finding an id's handle for each event costs
// the same however many handles are out.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/runtime/handle.hpp"
#include "tovrek-ffi/runtime/stack_tag.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

// Values are the stack's own ids, never chosen by a far end.
struct HandleValueHash {
  size_t operator()(uint32_t id) const { return std::hash<uint32_t>{}(id); }
  size_t operator()(const std::pair<uint32_t, uint32_t>& ids) const {
    return std::hash<uint64_t>{}(uint64_t{ids.first} << 32 | ids.second);
  }
};

template <class Value>
class BasicHandleTable {
 public:
  BasicHandleTable(HandleKind kind, std::shared_ptr<StackTag> tag) : kind_(kind), tag_(std::move(tag)) {}

  HandleKind kind() const { return kind_; }
  const std::shared_ptr<StackTag>& tag() const { return tag_; }

  // Mints a handle for `value`, or status 7 with `exhausted_message`.
  Result<TovrekHandle, ApiError> handle_slot_allocate(Value value, std::string_view exhausted_message) {
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
      if (index >= entries_.size() || index >= kIndexLimit || entries_[index].generation >= kGenerationLimit) {
        return exhausted(exhausted_message);
      }
      Entry& e = entries_[index];
      e.live = true;
      e.value = std::move(value);
    } else {
      if (entries_.size() >= kIndexLimit || tag_->floor() >= kGenerationLimit) return exhausted(exhausted_message);
      index = static_cast<uint32_t>(entries_.size());
      entries_.push_back(Entry{true, std::move(value), tag_->floor()});
    }
    index_live(index);
    return mint(index);
  }

  // A slot taken before the work that gives its value, so that a full table
  // refuses before anything is done; fill() gives the value, unreserve()
  // hands back a slot whose handle never left the export.
  Result<TovrekHandle, ApiError> reserve(std::string_view exhausted_message) {
    return handle_slot_allocate(Value{}, exhausted_message);
  }
  void fill(TovrekHandle reserved, Value value) {
    const uint32_t index = decode_handle(reserved).index;
    unindex(index);
    entries_[index].value = std::move(value);
    index_live(index);
  }
  void unreserve(TovrekHandle reserved) {
    uint32_t index = decode_handle(reserved).index;
    unindex(index);
    entries_[index].live = false;
    entries_[index].value = Value{};
    free_.push_back(index);
  }

  // The handle of the first live entry holding `value`, else a new one.
  Result<TovrekHandle, ApiError> handle_for(const Value& value, std::string_view exhausted_message) {
    if (std::optional<uint32_t> index = first_live(value)) {
      if (*index >= kIndexLimit || entries_[*index].generation >= kGenerationLimit) return exhausted(exhausted_message);
      return mint(*index);
    }
    return handle_slot_allocate(value, exhausted_message);
  }

  Result<Value, ApiError> lookup(TovrekHandle handle) const {
    auto index = checked_index(handle);
    if (!index) return make_unexpected(std::move(index.error()));
    return entries_[*index].value;
  }

  // Releases the first live entry holding `value`; nothing when none does.
  void release(const Value& value) {
    if (std::optional<uint32_t> index = first_live(value)) release_index(*index);
  }

  // The value behind the handle, released.
  Result<Value, ApiError> take(TovrekHandle handle) {
    auto index = checked_index(handle);
    if (!index) return make_unexpected(std::move(index.error()));
    Value value = entries_[*index].value;
    release_index(*index);
    return value;
  }

 private:
  struct Entry {
    bool live = false;
    Value value{};
    uint32_t generation = 0;
  };

  static Result<TovrekHandle, ApiError> exhausted(std::string_view message) {
    return make_unexpected(ApiError(TovrekStatus::Exhausted, std::string(message)));
  }

  TovrekHandle mint(uint32_t index) {
    uint32_t generation = entries_[index].generation;
    tag_->raise_highest(generation);
    return encode_handle(generation, kind_, tag_->index(), index);
  }

  Result<uint32_t, ApiError> checked_index(TovrekHandle handle) const {
    HandleFields fields = decode_handle(handle);
    if (auto refused = check_handle_kind(fields, kind_)) return make_unexpected(std::move(*refused));
    if (fields.tag != tag_->index() || fields.generation < tag_->floor()) {
      return make_unexpected(minted_by_another_stack());
    }
    if (fields.index >= entries_.size()) return make_unexpected(not_a_handle());
    const Entry& e = entries_[fields.index];
    if (e.generation != fields.generation || !e.live) return make_unexpected(handle_gone());
    return fields.index;
  }

  // The live entries holding each value, lowest index first: the one a
  // search from the table's start would find (a reserved slot holds the
  // empty value until its fill, so a value may have several).
  void index_live(uint32_t index) {
    std::vector<uint32_t>& holders = by_value_[entries_[index].value];
    holders.insert(std::lower_bound(holders.begin(), holders.end(), index), index);
  }
  void unindex(uint32_t index) {
    auto found = by_value_.find(entries_[index].value);
    if (found == by_value_.end()) return;
    std::erase(found->second, index);
    if (found->second.empty()) by_value_.erase(found);
  }
  std::optional<uint32_t> first_live(const Value& value) const {
    auto found = by_value_.find(value);
    if (found == by_value_.end()) return std::nullopt;
    return found->second.front();
  }

  void release_index(uint32_t index) {
    Entry& e = entries_[index];
    unindex(index);
    e.live = false;
    if (e.generation < kLastGeneration) {
      ++e.generation;
      free_.push_back(index);
    }
  }

  const HandleKind kind_;
  std::shared_ptr<StackTag> tag_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> free_;
  std::unordered_map<Value, std::vector<uint32_t>, HandleValueHash> by_value_;
};

// The handle of what `act` (() -> Result<Value, ApiError>) makes, its slot
// taken first: a full table refuses before `act` runs, and a refused `act`
// gives the slot back.
template <class Value, class Act>
Result<TovrekHandle, ApiError> mint_reserved(BasicHandleTable<Value>& table, std::string_view exhausted_message,
                                             Act&& act) {
  auto reserved = table.reserve(exhausted_message);
  if (!reserved) return reserved;
  auto made = std::forward<Act>(act)();
  if (!made) {
    table.unreserve(*reserved);
    return make_unexpected(std::move(made.error()));
  }
  table.fill(*reserved, std::move(*made));
  return *reserved;
}

// Accounts, calls, subscriptions, announced calls and message sends: one id.
using HandleTable = BasicHandleTable<uint32_t>;
// Dialogs waiting to be resolved: two ids per entry.
using DialogHandleTable = BasicHandleTable<std::pair<uint32_t, uint32_t>>;

}  // namespace tovrek::ffi
