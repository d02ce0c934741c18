/*
 * Lets the host exchange audio at its own rate by resampling after playout and before capture.
 * Both directions get their resampler from app_converter, which rebuilds the pair when a rate or
 * the codec's frame size has changed; a null result sends the frame straight through the
 * codec-rate path. The one codec-rate buffer is moved out of the converter for each frame and
 * moved back afterwards.
 */
#include "tovrek/session/app_audio.hpp"

#include <algorithm>

#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {
namespace {

uint32_t codec_rate(const MediaSession& s) { return codec_info(s.codec.codec()).sample_rate; }

// frame_samples x app rate / codec rate, saturating.
uint64_t scaled_frame(uint64_t frame_samples, uint32_t app_rate, uint32_t rate) {
  if (rate == 0) return 0;
  if (app_rate != 0 && frame_samples > UINT64_MAX / app_rate) return UINT64_MAX / rate;
  // Multiplying first keeps the fraction: 320 samples at 16000 become 320 x 24000 / 16000 = 480 at
  // 24000, while 24000 / 16000 taken first would be cut to 1.
  return frame_samples * app_rate / rate;
}

}  // namespace

uint32_t MediaSession::app_rate() const { return app_io.app_rate.value_or(codec_rate(*this)); }

uint64_t MediaSession::app_frame_samples() const {
  return scaled_frame(codec.frame_samples(), app_rate(), codec_rate(*this));
}

Result<void, MediaError> MediaSession::set_app_rate(std::optional<uint32_t> rate) {
  if (!rate) {
    app_io = AppIo{};
    return {};
  }
  if (*rate != 8000 && *rate != 16000 && *rate != 24000 && *rate != 48000)
    return make_unexpected(MediaError::application_rate(*rate));
  // Setting the same rate again keeps the converter that is already running.
  if (app_io.app_rate == rate) return {};
  app_io.app_rate = rate;
  app_io.converter.reset();
  return {};
}

AppRateConverter* MediaSession::app_converter() {
  if (!app_io.app_rate) return nullptr;
  const uint32_t app = *app_io.app_rate;
  const uint32_t rate = codec_rate(*this);
  if (app == rate) {
    app_io.converter.reset();
    return nullptr;
  }
  const uint64_t frame = codec.frame_samples();
  auto& built = app_io.converter;
  // A codec change during the call is noticed here, at the next frame, by comparing what the pair
  // was built for.
  if (built && built->codec_rate == rate && built->codec_frame == frame && built->app_rate == app) return &*built;
  built.reset();
  const uint64_t app_frame = scaled_frame(frame, app, rate);
  auto to_app = media::Resampler::with_chunk(rate, app, frame);
  auto to_codec = media::Resampler::with_chunk(app, rate, app_frame);
  if (!to_app || !to_codec) return nullptr;  // the frame goes unconverted
  built = AppRateConverter{std::move(*to_app), std::move(*to_codec), std::vector<int16_t>(frame, 0),
                           frame,              app_frame,            rate,
                           app};
  return &*built;
}

PlayedFrame media_playback(MediaSession& s, std::span<int16_t> out) {
  AppRateConverter* converter = s.app_converter();
  if (!converter) return playout_pipeline(s, out, out.size());
  std::vector<int16_t> frame = std::move(converter->frame);
  const PlayedFrame played = playout_pipeline(s, frame, frame.size());
  // A longer output gets only its first app_frame samples written; the rest is left as the host
  // passed it.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), converter->app_frame));
  converter->to_app.process_exact(frame, out.first(n));
  // Without this the next frame would find an empty buffer and ask the playout for zero samples.
  converter->frame = std::move(frame);
  return played;
}

Result<std::optional<audio::SessionPacket>, MediaError> media_capture(MediaSession& s,
                                                                      std::span<const int16_t> samples, Instant now) {
  AppRateConverter* converter = s.app_converter();
  if (!converter) return capture_entry(s, samples, now);
  // Tested before resampling, so a frame that cannot be sent does not run through to_codec.
  if (!capture_path_ready(s)) return std::nullopt;
  std::vector<int16_t> frame = std::move(converter->frame);
  converter->to_codec.process_exact(samples, frame);
  auto outcome = capture_pipeline(s, frame, frame.size(), now);
  // The buffer goes back before the outcome is looked at, so an error does not lose it.
  converter->frame = std::move(frame);
  if (!outcome) return make_unexpected(outcome.error());
  if (outcome->kind == CaptureOutcome::Kind::Nothing) return std::nullopt;
  return send_captured(s, outcome->length, now);
}

}  // namespace tovrek::session
