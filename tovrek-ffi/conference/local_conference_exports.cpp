// What a local conference is made of: create and destroy, and the calls that
// join and leave it. These go through the stack frame (the stack mutex by
// try-lock) as well as the conference's own.
#include <algorithm>
#include <memory>
#include <mutex>

#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/conference/local_conference_devices.hpp"
#include "tovrek-ffi/conference/local_conference_frame.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek/engine/guarded.hpp"

namespace tovrek::ffi {
namespace {

constexpr VersionedStruct kLocalConferenceConfig{"tovrek_local_conference_config", 24, 24};
constexpr uint32_t kDefaultMembers = 16;
constexpr uint32_t kDefaultRate = 16000;

struct ConferenceShape {
  uint32_t max_members = kDefaultMembers;
  bool local = true;
  uint32_t rate = kDefaultRate;
};

// A zero capacity or rate keeps the default, so max_members 0 with sample_rate 8000 gives 16
// members at 8000. Any toggle value other than OFF keeps this end in the conference.
Result<ConferenceShape, ApiError> read_conference_config(const TovrekLocalConferenceConfig* config) {
  auto copy = read_versioned(kLocalConferenceConfig, config);
  if (!copy) return make_unexpected(std::move(copy.error()));
  ConferenceShape shape;
  if (copy->max_members != 0) shape.max_members = copy->max_members;
  shape.local = copy->local != TOVREK_TOGGLE_OFF;
  if (copy->sample_rate != 0) shape.rate = copy->sample_rate;
  return shape;
}

Result<TovrekHandle, ApiError> create_conference(ApiStack& s, TovrekHandle stack, const ConferenceShape& shape) {
  StackInner& inner = s.inner();
  auto made = inner.stack.create_local_conference(shape.local, shape.rate, shape.max_members);
  if (!made) return make_unexpected(conference_error_to_status(made.error()));
  // Without this end the requested rate is replaced by the default: 48000 with local off becomes
  // 16000, so frame_samples is 16000 / 50 = 320. With local on, 48000 stays and gives 960.
  auto conference = std::make_shared<ApiConference>(std::move(*made), shape.max_members, shape.local,
                                                    shape.local ? shape.rate : kDefaultRate);
  // Decided once and stored in the entry; add, remove and destroy follow the stored flag instead
  // of asking the stack again.
  const bool device_mode = s.audio_engine() != nullptr;
  auto minted = local_conferences().insert(
      std::make_shared<LocalConferenceEntry>(LocalConferenceEntry{s.clock().base, conference, stack, device_mode}),
      inner.tag->index(), "no room for another conference");
  if (!minted) return make_unexpected(std::move(minted.error()));
  {
    // The registry already knows the handle, so another thread could reach the conference by now;
    // the field is therefore written under the mutex.
    std::lock_guard lock(conference->mutex);
    conference->handle = *minted;
  }
  // From here on the event poll and the membership check can see the conference. It is listed
  // before the devices are attached, so a refused attachment has to take it out again.
  inner.conferences.emplace_back(*minted, conference);
  if (device_mode) {
    auto attached = attach_conference_to_devices(s, conference, *minted);
    if (!attached) {
      // Undone whole: neither the stack, the registry nor the engine keeps it.
      std::erase_if(inner.conferences, [&](const auto& pair) { return pair.first == *minted; });
      (void)local_conferences().remove(*minted);
      return make_unexpected(std::move(attached.error()));
    }
  }
  return *minted;
}

// Add and remove refuse a thread inside this conference's tick: on the audio
// engine's thread it holds the conference mutex they would wait on.
Result<std::shared_ptr<LocalConferenceEntry>, ApiError> membership_entry(TovrekHandle conference) {
  auto entry = local_conferences().lookup(conference);
  if (!entry) return make_unexpected(std::move(entry.error()));
  // Tested before the stack or the conference mutex is tried, and after the lookup, so a handle
  // that doesn't resolve gets its own error and not Busy.
  if (FrameList::contains(conference)) return make_unexpected(inside_own_tick());
  return entry;
}

// Runs `body(ApiStack&, const LocalConferenceEntry&, ua::CallHandle)` under
// the conference's stack once the call handle resolved in its calls table.
template <class Body>
Result<void, ApiError> enter_membership(TovrekHandle conference, TovrekHandle call, Body&& body) {
  auto found = membership_entry(conference);
  if (!found) return make_unexpected(std::move(found.error()));
  // This shared pointer keeps the entry and its conference alive for the whole body, even if
  // another thread removes the handle from the registry meanwhile.
  const std::shared_ptr<LocalConferenceEntry> entry = std::move(*found);
  return enter_call(entry->stack, call, StackCall{},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext&) -> Result<void, ApiError> {
                      return body(s, *entry, id);
                    });
}

Result<void, ApiError> add_member(TovrekHandle conference, TovrekHandle call) {
  return enter_membership(conference, call, [&](ApiStack& s, const LocalConferenceEntry& entry, ua::CallHandle id)
                                                -> Result<void, ApiError> {
    StackInner& inner = s.inner();
    ApiConference& c = *entry.conference;
    // A call can be in one conference at a time, so being a member of this one already is refused
    // too. The check locks every conference of the stack in turn, this one included, and must
    // therefore stay ahead of the lock on `c.mutex` below, which isn't recursive.
    if (inner.stack.media_joined(id) || local_conference_has_call(inner, id)) {
      return make_unexpected(
          conference_error_to_status(session::MediaError::of(session::MediaError::Kind::InConference)));
    }
    // The conference is given a weak pointer, so membership by itself doesn't keep the call's
    // media session alive.
    std::weak_ptr<session::SharedMediaSession> session = inner.stack.media_session(id);
    if (session.expired()) return make_unexpected(call_has_no_media());
    {
      std::lock_guard lock(c.mutex);
      auto added = c.conference.add(id, std::move(session));
      if (!added) return make_unexpected(conference_error_to_status(added.error()));
      // A call that left and came back already has its pair. A second one would make the detach
      // step, which walks this list, attach the same call to the devices twice.
      if (c.call_handle(id) == TOVREK_HANDLE_NONE) c.member_handles.emplace_back(id, call);
    }
    // Runs after the conference mutex is released: the hand-over takes the engine's mutex and then
    // the conference's, so holding the latter here would lock it twice on one thread.
    if (entry.device_mode) hand_call_to_conference(s, c, call, id);
    return {};
  });
}

Result<void, ApiError> remove_member(TovrekHandle conference, TovrekHandle call) {
  return enter_membership(conference, call, [&](ApiStack& s, const LocalConferenceEntry& entry, ua::CallHandle id)
                                                -> Result<void, ApiError> {
    {
      std::lock_guard lock(entry.conference->mutex);
      auto removed = entry.conference->conference.remove(id);
      if (!removed) return make_unexpected(conference_error_to_status(removed.error()));
    }
    // Also outside the conference mutex. This step takes the engine's mutex, and the order
    // elsewhere is engine first, conference second; nesting them the other way round could
    // deadlock. A failed removal returns earlier, so the devices get back only a call that really
    // left.
    if (entry.device_mode) hand_call_to_devices(s, call, id);
    return {};
  });
}

// Takes the conference apart from the outside in: first the stack's list and the devices, under
// the stack frame, then the registry entry, and last the recording. The conference object itself
// goes when its last shared pointer does.
Result<void, ApiError> destroy_conference(TovrekHandle conference) {
  auto found = membership_entry(conference);
  if (!found) return make_unexpected(std::move(found.error()));
  const std::shared_ptr<LocalConferenceEntry> entry = std::move(*found);
  ApiConference& c = *entry->conference;
  auto detached = enter_stack(api_stacks(), entry->stack, StackCall{},
                              [&](ApiStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                                // Once unlisted, the conference raises no more events and no
                                // longer counts in the membership check, so its calls can join
                                // another one.
                                std::erase_if(s.inner().conferences,
                                              [&](const auto& pair) { return pair.first == conference; });
                                if (entry->device_mode) detach_conference_from_devices(s, c, conference);
                                return {};
                              });
  // A stack that is gone leaves its conference to be destroyed alone.
  if (!detached && detached.error().status != TovrekStatus::InvalidHandle &&
      detached.error().status != TovrekStatus::StaleHandle) {
    // The body above never fails, so an error here comes from the stack frame. Returning before
    // the registry entry is removed keeps the handle valid, and destroy can be called again.
    return detached;
  }
  auto removed = local_conferences().remove(conference);
  if (!removed) return make_unexpected(std::move(removed.error()));
  // `c` still refers to a live conference although its handle is gone, because `entry` holds it.
  // The lock waits for a tick or query that is still running before the recording is stopped.
  std::lock_guard lock(c.mutex);
  (void)c.conference.record_stop();
  return {};
}

Result<void, ApiError> create_local_conference(TovrekHandle stack, const TovrekLocalConferenceConfig* config,
                                               TovrekHandle* out_conference) {
  auto shape = read_conference_config(config);
  if (!shape) return make_unexpected(std::move(shape.error()));
  // Checked before anything is created; otherwise a conference would exist whose handle the host
  // never received.
  if (out_conference == nullptr) return make_unexpected(null_call_output("out_conference"));
  return write_call_output(out_conference,
                           enter_stack(api_stacks(), stack, StackCall{},
                                       [&](ApiStack& s, const StackFrameContext& frame) -> Result<TovrekHandle, ApiError> {
                                         return create_conference(s, frame.handle, *shape);
                                       }));
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_create(TovrekHandle stack,
                                                                  const TovrekLocalConferenceConfig* config,
                                                                  TovrekHandle* out_conference) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::create_local_conference(stack, config, out_conference); });
}

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_destroy(TovrekHandle conference) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::destroy_conference(conference); });
}

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_add(TovrekHandle conference, TovrekHandle call) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::add_member(conference, call); });
}

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_remove(TovrekHandle conference, TovrekHandle call) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::remove_member(conference, call); });
}
