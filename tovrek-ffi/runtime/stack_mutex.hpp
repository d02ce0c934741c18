#pragma once
// The stack mutex: only ever tried, never waited for, by the exports. It is
// marked poisoned when a failure unwinds while it is held, and is taken all
// the same afterwards; the mark only tells that a failure happened inside.
#include <exception>
#include <mutex>
#include <optional>

namespace tovrek::ffi {

class StackMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(other.mutex_), exceptions_(other.exceptions_) { other.mutex_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    // Unlocks now; poisons when a failure is unwinding through the holder.
    void unlock() noexcept {
      if (mutex_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) mutex_->poisoned_ = true;
      mutex_->mutex_.unlock();
      mutex_ = nullptr;
    }

   private:
    friend class StackMutex;
    explicit Guard(StackMutex* m) : mutex_(m), exceptions_(std::uncaught_exceptions()) {}
    StackMutex* mutex_;
    int exceptions_;
  };

  // Empty when another holder has it.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(this);
  }
  // Read while holding the mutex.
  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace tovrek::ffi
