#pragma once
// The calling thread's last error: the message of the last refused export on
// this thread, emptied by every export that succeeds.
#include <string_view>

namespace tovrek::ffi {

class LastError {
 public:
  // Replaces the thread's text; nothing happens during thread teardown.
  static void set(std::string_view message);
  static void clear();
  // The thread's text; empty during thread teardown.
  static std::string_view get();
};

}  // namespace tovrek::ffi
