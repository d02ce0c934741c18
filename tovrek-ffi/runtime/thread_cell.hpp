#pragma once
// Per-thread values that stay safe to ask for while the thread is being torn
// down: once the value's own storage has been destroyed, get() answers null
// instead of handing out a dead object. An export called from another
// thread-local destructor then sees "no value" and carries on.
#include <cstdint>

namespace tovrek::ffi {

template <class T>
class ThreadCell {
 public:
  // The thread's value, created empty on first use; null once destroyed.
  static T* get() {
    if (state_ == State::Gone) return nullptr;
    thread_local Holder holder;
    return &holder.value;
  }

 private:
  enum class State : uint8_t { Fresh, Live, Gone };
  struct Holder {
    T value{};
    Holder() { state_ = State::Live; }
    ~Holder() { state_ = State::Gone; }
  };
  // Trivially destructible, so it stays readable through the whole teardown.
  static inline thread_local State state_ = State::Fresh;
};

}  // namespace tovrek::ffi
