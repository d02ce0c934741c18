#include "tovrek-ffi/runtime/frame_list.hpp"

#include <algorithm>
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
  auto found = std::find(list->handles.rbegin(), list->handles.rend(), stack_);
  if (found != list->handles.rend()) list->handles.erase(std::next(found).base());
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

AudioCallbackFlag::Scope::Scope() : previous_(audio_callback_flag) { audio_callback_flag = 1; }
AudioCallbackFlag::Scope::~Scope() { audio_callback_flag = previous_; }

bool AudioCallbackFlag::is_set() { return audio_callback_flag != 0; }

}  // namespace tovrek::ffi
