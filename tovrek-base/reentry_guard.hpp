#pragma once
// A per-thread list of the shared records this thread is inside of, so that a path that
// would lock a record a second time further down its own call stack refuses instead of
// deadlocking. Keys are the records' addresses; the order of the list is not kept.
namespace tovrek {

class ReentryGuard {
 public:
  // False when this thread is already inside `record` (nothing is added then).
  static bool enter(const void* record);
  // Removes `record` from this thread's list; an address not listed changes nothing.
  static void leave(const void* record);
  static bool inside(const void* record);
};

// Enters on construction and leaves on every way out when it entered.
class ReentryScope {
 public:
  explicit ReentryScope(const void* record) : record_(record), entered_(ReentryGuard::enter(record)) {}
  ReentryScope(const ReentryScope&) = delete;
  ReentryScope& operator=(const ReentryScope&) = delete;
  ~ReentryScope() { release(); }
  bool entered() const { return entered_; }
  void release() {
    if (entered_) ReentryGuard::leave(record_);
    entered_ = false;
  }

 private:
  const void* record_;
  bool entered_;
};

}  // namespace tovrek
