/*
 * Resolves conference handles and translates between the mixer's call ids, the host's handles and
 * the status codes of refusals. Lookups by call id read the pair list under the conference mutex,
 * which the caller holds, while the stack-wide membership check takes the mutexes itself.
 */
#include "tovrek-ffi/conference/local_conference_frame.hpp"

#include <algorithm>

#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::ffi {

TovrekHandle ApiConference::call_handle(uint32_t call) const {
  auto found = std::find_if(member_handles.begin(), member_handles.end(),
                            [&](const auto& pair) { return pair.first == call; });
  return found == member_handles.end() ? TOVREK_HANDLE_NONE : found->second;
}

TovrekHandle ApiConference::member_handle(local_conference::MemberKind kind, uint32_t call) const {
  // For this end the `call` argument is ignored, since it has no call behind it.
  return kind == local_conference::MemberKind::Local ? handle : call_handle(call);
}

ApiError conference_error_to_status(const session::MediaError& error) {
  using K = session::MediaError::Kind;
  switch (error.kind) {
    case K::ConferenceFull:
    case K::ConferenceIncompatible:
    case K::InConference:
      return ApiError(TovrekStatus::ConferenceRefused, to_string(error));
    case K::NotInConference:
      return ApiError(TovrekStatus::WrongState, to_string(error));
    case K::ConferenceStereo:
    case K::LocalFrame:
      return ApiError(TovrekStatus::InvalidArgument, to_string(error));
    // Kinds that aren't specific to conferences share the engine's general mapping.
    default:
      return engine_error_to_status(error);
  }
}

ApiError inside_own_tick() { return ApiError(TovrekStatus::Busy, "this thread is inside a tick of this conference"); }

ApiError inside_own_tick_further_down() {
  return ApiError(TovrekStatus::Busy, "this thread is inside a tick of this conference, further down its own call stack");
}

Result<std::shared_ptr<LocalConferenceEntry>, ApiError> resolve_conference(TovrekHandle conference) {
  auto entry = local_conferences().lookup(conference);
  if (!entry) return make_unexpected(std::move(entry.error()));
  if (FrameList::contains(conference)) return make_unexpected(inside_own_tick_further_down());
  return entry;
}

bool local_conference_has_call(const StackInner& inner, uint32_t call) {
  for (const auto& [handle, conference] : inner.conferences) {
    // One conference is locked at a time, so the caller must hold none of these mutexes. A false
    // answer stays true while the stack mutex is held, because calls are added under it.
    std::lock_guard lock(conference->mutex);
    if (conference->conference.contains_call(call)) return true;
  }
  return false;
}

}  // namespace tovrek::ffi
