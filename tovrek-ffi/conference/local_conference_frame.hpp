#pragma once
// The frame of the local-conference exports. A conference handle names a
// conference in the process-wide conference registry, not in its stack; the
// tick, the packet poll, the queries and the member controls take only the
// conference's own mutex (blocking), while create, destroy, add and remove
// also go through the stack frame. A call made from inside the conference's
// own tick on the same thread is refused instead of waiting on itself.
//
//   return run_export([&]() -> Result<void, ApiError> {
//     ... checks that need no handle ...
//     return enter_conference(conference, [&](ApiConference& c) -> Result<void, ApiError> { ... });
//   });
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/frame_list.hpp"
#include "tovrek-ffi/runtime/handle_registry.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek/local_conference/local_conference.hpp"

namespace tovrek::ffi {

// The shared conference: the mixer's side under its mutex, and the handles
// its call ids stand for. The shape (rate, frame, capacity, this end) is set
// at create and read without the mutex.
struct ApiConference {
  ApiConference(local_conference::LocalConference c, uint32_t capacity, bool local, uint32_t rate)
      : conference(std::move(c)), capacity(capacity), local(local), rate(rate), frame_samples(rate / 50) {}

  // Under the mutex. Pairs {call id, call handle}, appended by add and never
  // removed: a call that comes back is known by the same pair.
  std::mutex mutex;
  local_conference::LocalConference conference;
  std::vector<std::pair<uint32_t, TovrekHandle>> member_handles;
  TovrekHandle handle = TOVREK_HANDLE_NONE;

  const uint32_t capacity;
  const bool local;
  const uint32_t rate;  // this end's, 16000 without this end
  const uint64_t frame_samples;

  // Under the mutex: the handle of a call id, 0 without a pair.
  TovrekHandle call_handle(uint32_t call) const;
  // The handle of a mixer member or talker: the conference's own for this end.
  TovrekHandle member_handle(local_conference::MemberKind kind, uint32_t call) const;
};

// What a conference handle names; never changes once minted.
struct LocalConferenceEntry {
  Instant base_instant;  // what a now_ms of 0 stands for on the creating stack
  std::shared_ptr<ApiConference> conference;
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  bool device_mode = false;
};

inline HandleRegistry<LocalConferenceEntry>& local_conferences() {
  return local_conference_registry<LocalConferenceEntry>();
}

// A refusal of the conference turned into its status and text.
ApiError conference_error_to_status(const session::MediaError& error);

// The conference handle on this thread's frames: "this thread is inside a
// tick of this conference", with or without the words the exports other
// than destroy, add and remove add.
ApiError inside_own_tick();
ApiError inside_own_tick_further_down();

// The entry behind a conference handle, refused (`further_down` text) when
// the thread runs inside that conference's tick.
Result<std::shared_ptr<LocalConferenceEntry>, ApiError> resolve_conference(TovrekHandle conference);

// Runs `body(ApiConference&)` under the conference mutex once the handle
// resolved and the thread is not inside the conference's own tick.
template <class Body>
auto enter_conference(TovrekHandle conference, Body&& body) -> std::invoke_result_t<Body, ApiConference&> {
  auto entry = resolve_conference(conference);
  if (!entry) return make_unexpected(std::move(entry.error()));
  ApiConference& c = *(*entry)->conference;
  std::lock_guard lock(c.mutex);
  return std::forward<Body>(body)(c);
}

// Whether any of the stack's conferences has the call as a member; each
// conference's mutex is taken in turn. Under the stack mutex.
struct StackInner;
bool local_conference_has_call(const StackInner& inner, uint32_t call);

}  // namespace tovrek::ffi
