// What a call's media settled on (codec, rates, direction, what was agreed
// for events, RTCP, SRTP, feedback and text) and how its stream is doing.
// Both read the session and change nothing in it.
#include <variant>

#include "tovrek-ffi/events/event_numbers.hpp"
#include "tovrek-ffi/events/stream_stats.hpp"
#include "tovrek-ffi/media/media_struct_out.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek/session/codec.hpp"

namespace tovrek::ffi {
namespace {

constexpr VersionedStruct kMediaInfoShape{"tovrek_media_info", 104, 104};
constexpr VersionedStruct kStreamStatsShape{"tovrek_stream_stats", 328, 328};

// A plan that is neither muxed nor separate reads as none, so an alternative added to the variant
// would need its own line here to be told apart.
TovrekRtcp rtcp_number(const core::sdp::RtcpPlan& plan) {
  if (std::holds_alternative<core::sdp::RtcpPlan::Muxed>(plan.value)) return TOVREK_RTCP_MUX;
  if (std::holds_alternative<core::sdp::RtcpPlan::Separate>(plan.value)) return TOVREK_RTCP_SEPARATE;
  return TOVREK_RTCP_NONE;
}

TovrekMediaInfo media_info_of(const session::MediaSession& s) {
  // Starting from zeros matters: fields that are set only under a condition, such as the feedback
  // ones, read as 0 when the condition does not hold.
  TovrekMediaInfo info{};
  info.size = sizeof info;
  const session::Codec codec = s.codec.codec();
  info.codec = codec_number(codec);
  info.payload_type = s.negotiated.codec.payload_type;
  // The RTP clock and the rate of the host's samples are reported apart because they need not
  // agree: G.722 samples at 16000 Hz, yet its RTP timestamps count at 8000.
  info.clock_rate = session::codec_info(codec).rtp_clock;
  info.sample_rate = s.app_rate();
  info.frame_ms = s.frame_ms;
  info.frame_samples = s.app_frame_samples();
  const core::sdp::Direction direction = s.negotiated.direction;
  info.direction = direction_number(direction);
  // SendRecv sets both flags, SendOnly and RecvOnly one each, and any other direction leaves both
  // 0.
  info.sending = direction == core::sdp::Direction::SendRecv || direction == core::sdp::Direction::SendOnly;
  info.receiving = direction == core::sdp::Direction::SendRecv || direction == core::sdp::Direction::RecvOnly;
  info.has_dtmf = s.negotiated.telephone_event_remote.has_value();
  // Without an agreed event type this is 0, which is also a valid payload type, so has_dtmf has to
  // be read first.
  info.dtmf_payload_type = s.negotiated.telephone_event_remote.value_or(0);
  info.rtcp = rtcp_number(s.negotiated.rtcp);
  // Agreed SRTP, whether its keys are in place or still awaited.
  info.secured = !std::holds_alternative<rtp::SrtpPlain>(s.rtp.srtp());
  const std::optional<Duration> recorded = s.recorded_ms();
  info.recording = s.taps.recorder != nullptr;
  // A value of 0 stands both for no recorded length and for a length under one millisecond; the
  // recording flag comes separately, from whether a recorder is set.
  info.recorded_ms = recorded ? recorded->as_millis() : 0;
  info.stalled = s.timers.stalled;
  info.has_text = s.text_stream.state.has_value();
  // The session has no feedback state unless the pointer is set, and then all three fields stay 0.
  if (const rtp::FeedbackState* feedback = s.rtcp.feedback()) {
    info.feedback = 1;
    info.generic_nack = feedback->negotiated.generic_nack;
    info.reduced_size = feedback->negotiated.reduced_size;
  }
  return info;
}

Result<void, ApiError> media_info(TovrekHandle media, TovrekMediaInfo* out_info) {
  // No instant is passed, as nothing reported here depends on the time. The frame's now is
  // therefore empty, and the callback must not read it.
  return fill_media_struct(media, std::nullopt, kMediaInfoShape, out_info,
                           [](session::MediaSession& s, const MediaFrameContext&, TovrekMediaInfo& info)
                               -> Result<void, ApiError> {
                             info = media_info_of(s);
                             return {};
                           });
}

Result<void, ApiError> media_statistics(TovrekHandle media, uint64_t now_ms, TovrekStreamStats* out_stats) {
  // Passing now_ms is what gives the frame its instant, so the callback can dereference it
  // unchecked: a now_ms beyond the clock is refused before the callback runs.
  return fill_media_struct(media, now_ms, kStreamStatsShape, out_stats,
                           [](session::MediaSession& s, const MediaFrameContext& frame, TovrekStreamStats& stats)
                               -> Result<void, ApiError> {
                             stats = fill_stream_stats(s.statistics(*frame.now));
                             return {};
                           });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_media_info(TovrekHandle media, TovrekMediaInfo* out_info) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_info(media, out_info); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_statistics(TovrekHandle media, uint64_t now_ms,
                                                           TovrekStreamStats* out_stats) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_statistics(media, now_ms, out_stats); });
}
