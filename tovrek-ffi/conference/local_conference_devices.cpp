#include "tovrek-ffi/conference/local_conference_devices.hpp"

#include <mutex>
#include <utility>

#include "tovrek-audio/audio_engine.hpp"
#include "tovrek-audio/gain_meter.hpp"
#include "tovrek-audio/stack_link.hpp"
#include "tovrek-ffi/audio/stack_audio.hpp"
#include "tovrek-ffi/conference/conference_tick_client.hpp"
#include "tovrek/engine/guarded.hpp"

namespace tovrek::ffi {
namespace {

// Runs `body(audio::AudioEngine&)` under the stack's audio engine mutex; does
// nothing on a stack without an engine.
template <class Body>
void with_stack_audio(ApiStack& s, Body&& body) {
  const std::shared_ptr<StackAudio> audio = s.audio_engine();
  if (!audio) return;
  std::lock_guard lock(audio->mutex);
  std::forward<Body>(body)(audio->engine);
}

// A call's own device client over its media session, when it still has one.
void attach_stack_link(audio::AudioEngine& engine, const stack::Stack& media, TovrekHandle call, uint32_t id) {
  auto session = media.media_session(id);
  if (!session) return;
  const std::weak_ptr<audio::LinkedMediaSession> link = session;
  (void)engine.attach(call, std::make_unique<audio::AudioStackLink>(link));
}

}  // namespace

Result<void, ApiError> attach_conference_to_devices(ApiStack& s, const std::shared_ptr<ApiConference>& conference,
                                                    TovrekHandle handle) {
  bool attached = true;
  with_stack_audio(s, [&](audio::AudioEngine& engine) {
    // A conference the devices cannot carry is refused now, before anything is attached;
    // a listed device that fails to open is still told by an event.
    if (engine.finds_nothing_to_open()) {
      attached = false;
      return;
    }
    if (engine.attach(handle, std::make_unique<ConferenceTickClient>(conference, handle))) return;
    // The engine keeps an id it could not open the devices for: it goes too.
    engine.detach(handle);
    engine.forget_call(handle);
    attached = false;
  });
  if (attached) return {};
  return make_unexpected(
      ApiError(TovrekStatus::DeviceUnusable, "the audio engine could not open its devices for the conference"));
}

void detach_conference_from_devices(ApiStack& s, ApiConference& conference, TovrekHandle handle) {
  with_stack_audio(s, [&](audio::AudioEngine& engine) {
    engine.detach(handle);
    engine.forget_call(handle);
    std::lock_guard lock(conference.mutex);
    for (const auto& [id, call] : conference.member_handles)
      if (conference.conference.contains_call(id)) attach_stack_link(engine, s.inner().stack, call, id);
  });
}

void hand_call_to_conference(ApiStack& s, ApiConference& conference, TovrekHandle call, uint32_t id) {
  with_stack_audio(s, [&](audio::AudioEngine& engine) {
    engine.detach(call);
    auto meters = engine.call_meters(call);
    if (!meters) return;
    std::lock_guard lock(conference.mutex);
    (void)conference.conference.set_member_hook(id, std::make_unique<audio::MeterTap>(meters->send, meters->receive));
  });
}

void hand_call_to_devices(ApiStack& s, TovrekHandle call, uint32_t id) {
  with_stack_audio(s, [&](audio::AudioEngine& engine) { attach_stack_link(engine, s.inner().stack, call, id); });
}

}  // namespace tovrek::ffi
