/*
 * Turns the changes queued inside each local conference into poll events for the host. Each
 * conference is locked while its queue is drained, and every change is joined with the member and
 * talker figures read under that same lock.
 */
#include "tovrek-ffi/conference/local_conference_events.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <variant>

#include "tovrek-ffi/conference/local_conference_frame.hpp"
#include "tovrek-ffi/events/poll_event_builders.hpp"

namespace tovrek::ffi {
namespace {

// Saturates instead of wrapping: a plain cast would turn 4294967296 into 0, while this reports
// 4294967295.
uint32_t clamped_count(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

// Under the conference mutex.
OutboxEntry conference_change_event(TovrekHandle stack, const ApiConference& c,
                                    const local_conference::LocalConferenceEvent& change) {
  OutboxEntry entry;
  entry.event = poll_step_event(stack, TOVREK_EVENT_KIND_LOCAL_CONFERENCE_CHANGED);
  TovrekLocalConferenceEvent& e = entry.event.payload.local_conference;
  e.conference = c.handle;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, local_conference::LocalConferenceEvent::Joined>) {
          e.change = TOVREK_LOCAL_CONFERENCE_CHANGE_JOINED;
          e.member = c.member_handle(v.kind, v.call);
        } else if constexpr (std::is_same_v<V, local_conference::LocalConferenceEvent::Left>) {
          e.change = TOVREK_LOCAL_CONFERENCE_CHANGE_LEFT;
          // Shifted by one, so enumerator value 0 goes out as 1 and a departure written here is
          // distinct from zero.
          e.departure = static_cast<uint32_t>(v.departure) + 1;
          // The call has already left the mixer, but its handle is still found because its id pair
          // stays in the list.
          e.member = c.member_handle(v.kind, v.call);
        } else if constexpr (std::is_same_v<V, local_conference::LocalConferenceEvent::TalkersChanged>) {
          e.change = TOVREK_LOCAL_CONFERENCE_CHANGE_TALKERS;
        } else {
          e.change = TOVREK_LOCAL_CONFERENCE_CHANGE_FAILED;
        }
      },
      change.value);
  const local_conference::LocalConference& conference = c.conference;
  // These figures describe the conference when the event is built, not when the change was queued:
  // if two calls joined since the last poll, both events count both. With three calls and this end
  // present, the count is 4.
  e.members = clamped_count(conference.members().size() + (conference.has_local() ? 1 : 0));
  e.talkers = clamped_count(conference.talkers().size());
  if (!conference.talkers().empty()) {
    const local_conference::Talker& loudest = conference.talkers().front();
    e.loudest = c.member_handle(loudest.first, loudest.second);
  }
  return entry;
}

}  // namespace

void raise_local_conference_events(TovrekHandle stack, StackInner& inner, std::vector<OutboxEntry>& entries) {
  for (const auto& [handle, conference] : inner.conferences) {
    std::lock_guard lock(conference->mutex);
    while (auto change = conference->conference.pop_event())
      entries.push_back(conference_change_event(stack, *conference, *change));
  }
}

}  // namespace tovrek::ffi
