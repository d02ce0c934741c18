#pragma once
// Per-thread markers of the frames running further down this thread's call
// stack: the media operations of calls (and local-conference ticks), each
// listed by the handle of the stack it belongs to, and the audio engine's
// transmit callback. Callbacks of the host run inside such frames, and an
// export called from there that would wait on the frame is refused instead.
#include <cstdint>

#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi {

class FrameList {
 public:
  // Appends the stack handle for the lifetime of the guard; the last
  // occurrence is removed again when it ends, also when a failure unwinds.
  class Entry {
   public:
    explicit Entry(TovrekHandle stack);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    TovrekHandle stack_;
  };

  static bool contains(TovrekHandle stack);
  static bool empty();
};

// True when this thread runs inside a frame of the given stack.
bool frame_active_on_thread(TovrekHandle stack);

// Set while the audio engine's thread is inside the host's audio transmit
// callback.
class AudioCallbackFlag {
 public:
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    uint32_t previous_;
  };

  static bool is_set();
};

}  // namespace tovrek::ffi
