// Application mode's periods of a local conference, run by the host with this
// end's microphone and speaker frames, and the members' packets the periods
// leave queued for the host to send. Neither touches the stack.
#include <mutex>
#include <span>

#include "tovrek-ffi/conference/local_conference_frame.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/media_outputs.hpp"
#include "tovrek-ffi/runtime/media_packet.hpp"

namespace tovrek::ffi {
namespace {

// Runs a conference's period at the host's request and hands out the packets waiting to be sent. A
// tick checks the buffers and the mode, turns the host's time into an instant, lists the stack and
// locks the conference, then feeds the microphone frame to the period and pulls the speaker frame
// from it. Polling takes one packet a call, and the host repeats it until out_call comes back as
// TOVREK_HANDLE_NONE.
Result<void, ApiError> tick_conference(TovrekHandle conference, uint64_t now_ms, const int16_t* mic, uint64_t mic_len,
                                       int16_t* speaker, uint64_t speaker_len, uint64_t* out_frame_samples) {
  if (mic == nullptr && mic_len != 0) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "mic is null"));
  if (speaker == nullptr && speaker_len != 0) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "speaker is null"));
  }
  // A first lookup, made before any lock, for the mode, the base instant and the stack's handle
  // that the next steps need.
  auto found = local_conferences().lookup(conference);
  if (!found) return make_unexpected(std::move(found.error()));
  if ((*found)->device_mode) {
    return make_unexpected(
        ApiError(TovrekStatus::WrongState, "the audio engine ticks a conference on a stack in device mode"));
  }
  auto now = media_instant((*found)->base_instant, now_ms);
  if (!now) return make_unexpected(std::move(now.error()));
  // The stack's exports refuse this thread while the period's callbacks run.
  const FrameList::Entry stack_listed((*found)->stack);
  // The entry is kept to the end of the function because c refers to the conference it leads to.
  auto entry = resolve_conference(conference);
  if (!entry) return make_unexpected(std::move(entry.error()));
  ApiConference& c = *(*entry)->conference;
  std::lock_guard lock(c.mutex);
  // Written before the room is checked, so a refused host learns the size to bring: with frames of
  // 160 samples, a speaker_len of 0 gives BufferTooSmall and 160, and no period has run.
  if (out_frame_samples != nullptr) *out_frame_samples = c.frame_samples;
  if (speaker_len < c.frame_samples) {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall, "a frame is {} samples and there is room for {}",
                                     c.frame_samples, speaker_len));
  }
  // Without a local end the microphone samples are ignored, even when the host passed some.
  const std::span<const int16_t> frame =
      c.local ? std::span<const int16_t>(mic, static_cast<size_t>(mic_len)) : std::span<const int16_t>();
  {
    // Listed only while the period runs; the block ends this listing before pull_local, while the
    // stack stays listed until the return.
    const FrameList::Entry conference_listed(conference);
    auto period = c.conference.tick(frame, *now);
    if (!period) return make_unexpected(conference_error_to_status(period.error()));
  }
  // Just one frame is offered for writing, so anything beyond it in a longer buffer is left alone.
  c.conference.pull_local(std::span<int16_t>(speaker, static_cast<size_t>(c.frame_samples)));
  return {};
}

Result<void, ApiError> poll_conference_packet(TovrekHandle conference, TovrekHandle* out_call,
                                              TovrekMediaPacket* packet) {
  if (out_call == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_call is null"));
  // Done before a packet is popped, since a packet taken from the queue for a record that cannot
  // hold it would be lost.
  auto copy = prepare_media_packet(packet);
  if (!copy) return make_unexpected(std::move(copy.error()));
  TovrekHandle member = TOVREK_HANDLE_NONE;
  auto taken = enter_conference(conference, [&](ApiConference& c) -> Result<void, ApiError> {
    auto next = c.conference.pop_transmit();
    // An empty queue is a success: member stays TOVREK_HANDLE_NONE and the prepared copy goes back
    // without a packet.
    if (!next) return {};
    member = c.call_handle(next->call);
    // The session's transports count from 0 (UDP); the ABI's from 1.
    return write_media_packet(*copy, next->destination, next->bytes,
                              static_cast<uint32_t>(next->transport) + TOVREK_TRANSPORT_UDP);
  });
  if (!taken) return taken;
  // The host's memory is written after the conference has been left, and out_call last of all, so
  // it names a call only once the packet is in place.
  auto written = write_back_media_packet(packet, *copy);
  if (!written) return written;
  *out_call = member;
  return {};
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_tick(TovrekHandle conference, uint64_t now_ms,
                                                                const int16_t* mic, uint64_t mic_len,
                                                                int16_t* speaker, uint64_t speaker_len,
                                                                uint64_t* out_frame_samples) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::tick_conference(conference, now_ms, mic, mic_len, speaker, speaker_len, out_frame_samples);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_poll_transmit(TovrekHandle conference,
                                                                         TovrekHandle* out_call,
                                                                         TovrekMediaPacket* packet) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::poll_conference_packet(conference, out_call, packet); });
}
