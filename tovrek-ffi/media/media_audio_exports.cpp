// Application-mode audio: one captured frame in, one frame to play out, the
// rate frames cross at, and the three-way mix of two calls with this end.
#include <optional>
#include <span>

#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/media_outputs.hpp"
#include "tovrek-ffi/runtime/media_packet.hpp"
#include "tovrek/local_conference/join_table.hpp"
#include "tovrek/session/app_audio.hpp"
#include "tovrek/session/codec.hpp"

namespace tovrek::ffi {
namespace {

// Anything that is neither decoded nor concealed is reported as comfort noise, so a new engine
// kind would appear as that until it has a case here.
uint32_t played_frame_kind(session::PlayedFrame played) {
  switch (played) {
    case session::PlayedFrame::Decoded:
      return TOVREK_FRAME_KIND_DECODED;
    case session::PlayedFrame::Concealed:
      return TOVREK_FRAME_KIND_CONCEALED;
    default:
      return TOVREK_FRAME_KIND_COMFORT_NOISE;
  }
}

// Kept out of line and marked cold so that formatting the message adds no code to the path that
// runs for every frame.
[[gnu::cold, gnu::noinline]] ApiError capture_length_refused(uint64_t frame_samples, size_t given) {
  return api_error(TovrekStatus::InvalidArgument, "a frame of this call is {} samples and {} were given",
                   frame_samples, given);
}

// The status differs from the capture's because too little room is something the host can cure by
// giving a larger buffer.
[[gnu::cold, gnu::noinline]] ApiError playback_room_refused(uint64_t frame_samples, size_t room) {
  return api_error(TovrekStatus::BufferTooSmall, "a frame is {} samples and there is room for {}", frame_samples,
                   room);
}

// An application rate other than the codec's own.
bool converts_app_rate(const session::MediaSession& s) {
  // Compares rates and not whether one was set: with a codec at 8000, an application rate of 16000
  // converts, while one of 8000 does not.
  return s.app_rate() != session::codec_info(s.codec.codec()).sample_rate;
}

// The host's packet is copied, the copy is filled by the capture, and it is written back only on
// success, so a refused frame leaves the host's packet as it was.
Result<void, ApiError> media_capture_frame(TovrekHandle media, uint64_t now_ms, const int16_t* samples,
                                           size_t samples_len, TovrekMediaPacket* packet) {
  // Done before the session is entered, so a bad packet struct is refused before the engine has
  // taken the frame.
  auto copy = prepare_media_packet(packet);
  if (!copy) [[unlikely]] return make_unexpected(std::move(copy.error()));
  if (samples == nullptr) [[unlikely]] return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "samples is null"));
  auto done = enter_media(
      media, now_ms, [&](session::MediaSession& s, const MediaFrameContext& frame) -> Result<void, ApiError> {
        const uint64_t frame_samples = s.app_frame_samples();
        // The length must match exactly, with no padding or cutting: if a frame is 160 samples,
        // both 159 and 161 are refused.
        if (samples_len != frame_samples) [[unlikely]] return make_unexpected(capture_length_refused(frame_samples, samples_len));
        // `frame.now` can be read here because `now_ms` was passed to enter_media; the callbacks
        // entered with std::nullopt do not touch it.
        auto sent = session::media_capture(s, std::span<const int16_t>(samples, samples_len), *frame.now);
        if (!sent) [[unlikely]] return make_unexpected(engine_error_to_status(sent.error()));
        return fill_media_packet(*copy, *sent);
      });
  if (!done) [[unlikely]] return done;
  return write_back_media_packet(packet, *copy);
}

// A host that does not know the frame size can pass null with length 0: it is told the size and
// gets BufferTooSmall, and no frame is taken from the session because media_playback is not
// reached.
Result<void, ApiError> media_playback_frame(TovrekHandle media, int16_t* samples, size_t samples_len,
                                            size_t* out_frame_samples, uint32_t* out_frame_kind) {
  if (samples == nullptr && samples_len != 0) [[unlikely]] {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "samples is null"));
  }
  // Held locally and handed over only on success, unlike the frame size, which is told earlier.
  uint32_t kind = 0;
  auto done = enter_media(media, std::nullopt,
                          [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                            const uint64_t frame_samples = s.app_frame_samples();
                            // Told also when there is too little room, so the host learns what to give.
                            if (out_frame_samples != nullptr) *out_frame_samples = frame_samples;
                            if (samples_len < frame_samples) [[unlikely]]
                              return make_unexpected(playback_room_refused(frame_samples, samples_len));
                            // The span covers one frame and not the whole buffer: with room for
                            // 480 samples and a frame of 160, only the first 160 are offered to
                            // the engine.
                            kind = played_frame_kind(session::media_playback(
                                s, std::span<int16_t>(samples, static_cast<size_t>(frame_samples))));
                            return {};
                          });
  if (!done) [[unlikely]] return done;
  if (out_frame_kind != nullptr) *out_frame_kind = kind;
  return {};
}

// Changes how many samples capture and playback expect per frame, so a host has to size its
// buffers anew after this call.
Result<void, ApiError> media_app_rate(TovrekHandle media, uint32_t rate) {
  return enter_media(
      media, std::nullopt, [&](session::MediaSession& s, const MediaFrameContext& frame) -> Result<void, ApiError> {
        if (frame.device_mode) {
          return make_unexpected(ApiError(TovrekStatus::WrongState,
                                          "this stack runs its audio in device mode, where the audio engine and not "
                                          "the application takes the call's frames"));
        }
        // Zero becomes no rate at all, which removes an earlier setting; any other value is passed
        // on for the engine to accept or refuse.
        auto set = s.set_app_rate(rate == 0 ? std::nullopt : std::optional<uint32_t>(rate));
        if (!set) return make_unexpected(engine_error_to_status(set.error()));
        return {};
      });
}

// One side of a pair: its entry, listed on this thread, its session held and
// entered. Locking is left to the pair, which takes both mutexes in one fixed
// order per session, whatever the handles.
struct MixSide {
  // The order of these members matters, since they are destroyed last to first: the reentry mark
  // goes while `shared` still holds the session, then the session is let go, then the listing,
  // then the entry.
  std::shared_ptr<CallMediaEntry> entry;
  std::optional<FrameList::Entry> listed;
  std::shared_ptr<session::SharedMediaSession> shared;
  std::optional<ReentryScope> entered;
};

// Needs `side.entry` to be set. It takes a strong hold on the session for as long as the side
// lives, and an empty one means that the media is gone.
Result<void, ApiError> enter_mix_side(MixSide& side) {
  side.shared = side.entry->session.lock();
  if (!side.shared) return make_unexpected(media_ended());
  side.entered.emplace(session::reentry_key(*side.shared));
  // Tested before any mutex is taken, because a thread already inside this session could otherwise
  // wait for itself.
  if (!side.entered->entered()) return make_unexpected(media_reentered());
  return {};
}

// The result only views the bytes held in `sent`, so the mix outcome must outlive it. A side with
// nothing to send gives no datagram.
std::optional<audio::SessionPacket> mix_datagram(const std::optional<local_conference::MixTransmit>& sent) {
  if (!sent) return std::nullopt;
  return audio::SessionPacket{ByteSpan(sent->bytes.data(), sent->bytes.size()), sent->destination, sent->transport};
}

// Checks both packets and buffers, enters and locks the two sessions, mixes one frame, and fills
// the packets once the locks are gone. Any early return inside the block undoes what was entered
// through the destructors.
Result<void, ApiError> media_mix_pair(TovrekHandle media, TovrekHandle other, uint64_t now_ms, const int16_t* mic,
                                      size_t mic_len, int16_t* local, size_t local_len, TovrekMediaPacket* packet,
                                      TovrekMediaPacket* other_packet) {
  // Both structs are read before either is prepared, so a second packet that cannot be read is
  // reported ahead of a fault found only when the first is prepared.
  auto first_copy = read_versioned_media_packet(packet);
  if (!first_copy) return make_unexpected(std::move(first_copy.error()));
  auto second_copy = read_versioned_media_packet(other_packet);
  if (!second_copy) return make_unexpected(std::move(second_copy.error()));
  first_copy = prepare_media_packet(packet);
  if (!first_copy) return make_unexpected(std::move(first_copy.error()));
  second_copy = prepare_media_packet(other_packet);
  if (!second_copy) return make_unexpected(std::move(second_copy.error()));
  if (mic == nullptr && mic_len != 0) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "mic is null"));
  if (local == nullptr && local_len != 0) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "local is null"));
  }
  auto first_entry = call_media_entries().lookup(media);
  if (!first_entry) return make_unexpected(std::move(first_entry.error()));
  // `now_ms` is counted from the base instant of `media` alone, and the resulting instant serves
  // both calls.
  auto now = media_instant((*first_entry)->base_instant, now_ms);
  if (!now) return make_unexpected(std::move(now.error()));

  // Declared outside the block because the packets are filled from its bytes after the sessions
  // have been unlocked.
  std::optional<local_conference::MixOutcome> sent;
  {
    MixSide a, b;
    // Both handles are resolved before either side is listed or entered, so a bad second handle
    // leaves nothing to undo.
    auto found_a = resolve_call_media(call_media_entries(), media);
    if (!found_a) return make_unexpected(std::move(found_a.error()));
    auto found_b = resolve_call_media(call_media_entries(), other);
    if (!found_b) return make_unexpected(std::move(found_b.error()));
    a.entry = std::move(*found_a);
    b.entry = std::move(*found_b);
    a.listed.emplace(a.entry->stack);
    b.listed.emplace(b.entry->stack);
    if (auto entered = enter_mix_side(a); !entered) return entered;
    if (auto entered = enter_mix_side(b); !entered) return entered;
    // Declared after both sides so that it is destroyed first, while the sides still hold the
    // sessions whose mutexes it unlocks.
    local_conference::PairGuard both(*a.shared, *b.shared);
    session::MediaSession& x = both.first();
    session::MediaSession& y = both.second();
    // Looked at again under the locks, since either call may have ended after its session was
    // found.
    if (x.ended || y.ended) return make_unexpected(media_ended());
    if (converts_app_rate(x) || converts_app_rate(y)) {
      return make_unexpected(ApiError(TovrekStatus::WrongState,
                                      "a pair is mixed at its codec's rate, and one of these calls has an "
                                      "application rate of its own: set it back to 0, or mix the calls in a local "
                                      "conference, which takes any rate"));
    }
    const uint64_t frame_samples = x.codec.frame_samples();
    // Four lengths have to agree. If the first call's frame is 160 samples and the other's is 320,
    // the pair is refused even when mic and local are both 160.
    if (y.codec.frame_samples() != frame_samples || mic_len != frame_samples || local_len != frame_samples) {
      return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                       "a frame of this pair is {} samples, mic was {} and local {}, or the two calls "
                                       "no longer agree on a frame length",
                                       frame_samples, mic_len, local_len));
    }
    // The mix for this end goes straight into the host's `local` buffer while both sessions are
    // locked; only the packets go through copies.
    auto mixed = local_conference::media_mix_body(x, y, std::span<const int16_t>(mic, mic_len),
                                                  std::span<int16_t>(local, local_len), *now);
    if (!mixed) return make_unexpected(engine_error_to_status(mixed.error()));
    sent = std::move(*mixed);
    // Unlocked here, then left and unlisted in the reverse order.
  }
  // Both copies are filled before either is written back, so a failure to fill the second leaves
  // both of the host's packets unchanged.
  if (auto filled = fill_media_packet(*first_copy, mix_datagram(sent->to_a)); !filled) return filled;
  if (auto filled = fill_media_packet(*second_copy, mix_datagram(sent->to_b)); !filled) return filled;
  if (auto written = write_back_media_packet(packet, *first_copy); !written) return written;
  return write_back_media_packet(other_packet, *second_copy);
}

}  // namespace
}  // namespace tovrek::ffi

// `samples_len` counts samples, not bytes, and has to follow the application rate if one is set.
extern "C" TOVREK_API TovrekStatus tovrek_media_capture(TovrekHandle media, uint64_t now_ms, const int16_t* samples,
                                                        size_t samples_len, TovrekMediaPacket* packet) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::media_capture_frame(media, now_ms, samples, samples_len, packet); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_playback(TovrekHandle media, int16_t* samples, size_t samples_len,
                                                         size_t* out_frame_samples, uint32_t* out_frame_kind) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::media_playback_frame(media, samples, samples_len, out_frame_samples, out_frame_kind);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_set_app_rate(TovrekHandle media, uint32_t rate) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_app_rate(media, rate); });
}

// `packet` belongs to `media` and `other_packet` to `other`: each takes what is to be sent on its
// own call, while `local` takes what is played at this end.
extern "C" TOVREK_API TovrekStatus tovrek_media_mix(TovrekHandle media, TovrekHandle other, uint64_t now_ms,
                                                    const int16_t* mic, size_t mic_len, int16_t* local,
                                                    size_t local_len, TovrekMediaPacket* packet,
                                                    TovrekMediaPacket* other_packet) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::media_mix_pair(media, other, now_ms, mic, mic_len, local, local_len, packet, other_packet);
  });
}
