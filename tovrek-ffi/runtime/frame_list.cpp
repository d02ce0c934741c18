/*
 * Tracks, for the current thread, which stacks have a frame running and whether an audio callback
 * is active. Guards add and remove the marks, and exports query them to refuse calls that would
 * wait on their own thread. When the thread's list cannot be had, guards do nothing and queries
 * answer as for an empty list.
 */
#include "tovrek-ffi/runtime/frame_list.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tovrek-ffi/runtime/thread_cell.hpp"

namespace tovrek::ffi {
namespace {

struct FrameHandles {
  std::vector<TovrekHandle> handles;
};

using FrameHandlesCell = ThreadCell<FrameHandles>;

// Trivially destructible: readable during thread teardown.
thread_local uint32_t audio_callback_flag = 0;

}  // namespace

FrameList::Entry::Entry(TovrekHandle stack) : stack_(stack) {
  if (FrameHandles* list = FrameHandlesCell::get()) list->handles.push_back(stack);
}

FrameList::Entry::~Entry() {
  FrameHandles* list = FrameHandlesCell::get();
  if (list == nullptr) return;
  std::vector<TovrekHandle>& handles = list->handles;
  // From the newest end: nearly always this guard's own, the last one.
  for (size_t i = handles.size(); i-- > 0;) {
    // Removes one occurrence only: with a stack listed twice by nested frames, the outer frame's
    // entry must remain.
    if (handles[i] == stack_) {
      handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

bool FrameList::contains(TovrekHandle stack) {
  const FrameHandles* list = FrameHandlesCell::get();
  return list != nullptr && std::find(list->handles.begin(), list->handles.end(), stack) != list->handles.end();
}

bool FrameList::empty() {
  const FrameHandles* list = FrameHandlesCell::get();
  return list == nullptr || list->handles.empty();
}

bool frame_active_on_thread(TovrekHandle stack) { return FrameList::contains(stack); }

// Restoring the saved value, not 0, keeps the flag set when an inner scope ends inside an outer
// one.
AudioCallbackFlag::Scope::Scope() : previous_(audio_callback_flag) { audio_callback_flag = 1; }
AudioCallbackFlag::Scope::~Scope() { audio_callback_flag = previous_; }

bool AudioCallbackFlag::is_set() { return audio_callback_flag != 0; }

}  // namespace tovrek::ffi
