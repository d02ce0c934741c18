#pragma once
// Stack tags: 256 per process. A stack holds one from its creation until it
// is torn down; the tag's generation floor keeps handles of an earlier stack
// on the same tag apart from the new stack's own.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

class StackTagTable;

// Shared by a stack and its handle tables; the entry goes back to the table
// when the last holder lets go.
class StackTag {
 public:
  StackTag(std::shared_ptr<StackTagTable> table, uint8_t index, uint32_t floor)
      : table_(std::move(table)), index_(index), floor_(floor), highest_(floor - 1) {}
  ~StackTag();
  StackTag(const StackTag&) = delete;
  StackTag& operator=(const StackTag&) = delete;

  uint8_t index() const { return index_; }
  uint32_t floor() const { return floor_; }
  uint32_t highest() const { return highest_.load(std::memory_order_acquire); }
  // highest = max(highest, generation).
  void raise_highest(uint32_t generation);

 private:
  std::shared_ptr<StackTagTable> table_;
  uint8_t index_;
  uint32_t floor_;
  std::atomic<uint32_t> highest_;
};

class StackTagTable : public std::enable_shared_from_this<StackTagTable> {
 public:
  static constexpr size_t kEntries = 256;

  // The process's table.
  static const std::shared_ptr<StackTagTable>& process();

  // The lowest free tag, or status 7 when every one is taken.
  Result<std::shared_ptr<StackTag>, ApiError> allocate();

  enum class State : uint32_t { Free = 0, Taken = 1, Retired = 2 };
  struct Entry {
    State state = State::Free;
    uint32_t generation = 1;
  };
  Entry entry(uint8_t index) const;

 private:
  friend class StackTag;
  void release(uint8_t index, uint32_t highest);

  mutable std::mutex mutex_;
  std::array<Entry, kEntries> entries_{};
};

// A tag from the process's table.
Result<std::shared_ptr<StackTag>, ApiError> allocate_stack_tag();

}  // namespace tovrek::ffi
