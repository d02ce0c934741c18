#pragma once
// A stack's record of its last refusals, for the state text. Guarded by the
// stack's diagnostics mutex, not by the stack mutex.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace tovrek::ffi {

struct RefusalEntry {
  uint64_t now_ms = 0;  // the stack's last clock reading when it was recorded
  uint32_t status = 0;
  std::string message;

  bool operator==(const RefusalEntry&) const = default;
};

class LastErrorsRing {
 public:
  static constexpr size_t kCapacity = 8;

  // A ninth entry drops the oldest first.
  void push(RefusalEntry entry);
  // Oldest first.
  const std::deque<RefusalEntry>& entries() const { return entries_; }

 private:
  std::deque<RefusalEntry> entries_;
};

}  // namespace tovrek::ffi
