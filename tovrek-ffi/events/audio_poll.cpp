#include "tovrek-ffi/events/audio_poll.hpp"

#include <mutex>

#include "tovrek-audio/stack_link.hpp"
#include "tovrek-ffi/audio/stack_audio.hpp"
#include "tovrek-ffi/conference/local_conference_frame.hpp"
#include "tovrek-ffi/events/poll_event_builders.hpp"

namespace tovrek::ffi {

TovrekAudioEvent audio_event_payload(const audio::AudioEvent& event) {
  TovrekAudioEvent out{};
  auto variant = static_cast<uint32_t>(event.change);
  out.change = variant + 1;
  out.origin = event.origin != 0 ? TOVREK_AUDIO_ORIGIN_LIBRARY : TOVREK_AUDIO_ORIGIN_SYSTEM;
  bool default_changed = event.change == audio::AudioEventKind::DefaultChanged;
  bool names_role = event.change != audio::AudioEventKind::DevicesChanged && !default_changed;
  out.role = names_role ? uint32_t{event.detail} + 1 : 0;
  out.direction = default_changed ? uint32_t{event.detail} + 1 : 0;
  out.device = event.device;
  return out;
}

bool run_audio_housekeeping(TovrekHandle handle, ApiStack& stack, std::vector<OutboxEntry>& entries) {
  std::shared_ptr<StackAudio> audio = stack.audio_engine();
  if (!audio) return false;
  StackInner& s = stack.inner();
  // A member of a local conference reaches the devices only through the conference, also
  // when its media start is learnt after it joined; remove and destroy give it back. Asked
  // before the engine is tried, so the engine is never held while waiting on a conference.
  std::erase_if(s.audio_attach,
                [&](const AudioAttachRequest& r) { return r.session && local_conference_has_call(s, r.id); });
  std::unique_lock lock(audio->mutex, std::try_to_lock);
  // An audio export holds the engine: its work waits for a later poll.
  if (!lock.owns_lock()) return true;
  audio::AudioEngine& engine = audio->engine;
  std::vector<AudioAttachRequest> requests = std::move(s.audio_attach);
  s.audio_attach.clear();
  for (AudioAttachRequest& r : requests) {
    if (r.session) {
      // A refusal leaves the call without devices; nothing to tell the host.
      std::weak_ptr<audio::LinkedMediaSession> weak = r.session;
      (void)engine.attach(r.call, std::make_unique<audio::AudioStackLink>(std::move(weak)));
    } else {
      engine.detach(r.call);
      engine.forget_call(r.call);
    }
  }
  engine.poll();
  while (auto event = engine.next_event()) {
    OutboxEntry entry;
    entry.event = poll_step_event(handle, TOVREK_EVENT_KIND_AUDIO_DEVICES_CHANGED);
    entry.event.payload.audio = audio_event_payload(*event);
    entries.push_back(std::move(entry));
  }
  return engine.open_in_flight() || !engine.open_requests().empty();
}

}  // namespace tovrek::ffi
