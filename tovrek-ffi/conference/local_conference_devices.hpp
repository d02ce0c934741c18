#pragma once
// The hand-over of calls between the audio engine and a local conference on
// a stack in device mode: the conference is attached to the engine under its
// handle, a member's own device client goes while it is a member, and a call
// that leaves is attached again by itself. On a stack without an audio
// engine each of these does nothing.
#include <memory>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/conference/local_conference_frame.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

// All of these run under the stack mutex, and take the audio engine's mutex,
// then (where said) the conference's.

// Attaches the conference's tick client; status 14 when the platform has no
// device to open for it or the engine cannot open its devices for it.
// Undone whole when refused: the engine keeps no id of the conference.
Result<void, ApiError> attach_conference_to_devices(ApiStack& s, const std::shared_ptr<ApiConference>& conference,
                                                    TovrekHandle handle);
// Detaches the conference and forgets its meters, then gives every member
// that still has media back to the devices (conference mutex inside).
void detach_conference_from_devices(ApiStack& s, ApiConference& conference, TovrekHandle handle);
// A new member: its own device client goes, and its device meters follow it
// into the conference (conference mutex inside).
void hand_call_to_conference(ApiStack& s, ApiConference& conference, TovrekHandle call, uint32_t id);
// A member that left plays on the devices by itself again, when it still has media.
void hand_call_to_devices(ApiStack& s, TovrekHandle call, uint32_t id);

}  // namespace tovrek::ffi
