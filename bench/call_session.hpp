#pragma once
// A call's media session built straight from its codec for the benchmarks,
// without negotiation: 20 ms frames sending to `remote`; the bare decode of
// one payload of that codec; and speech-like audio to send.
#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tovrek-media/g711.hpp"
#include "tovrek-media/g722/g722.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::engine::bench {

struct CodecRow {
  session::Codec codec;
  uint8_t payload_type;
};

inline rtp::RtpStreamConfig call_stream_config(CodecRow row, const SocketAddress& remote, uint32_t ssrc) {
  const session::CodecInfo& info = session::codec_info(row.codec);
  rtp::RtpStreamConfig config;
  config.remote = remote;
  config.payload_types = rtp::PayloadTypeSet::of({row.payload_type});
  config.local_ssrc = ssrc;
  config.clock_rate = info.rtp_clock;
  config.payload_type = row.payload_type;
  config.playout = rtp::call_playout_config(session::frame_ticks(row.codec, 20));
  return config;
}

inline session::MediaSession call_session(CodecRow row, const SocketAddress& remote, rtp::RtpStream stream,
                                          uint64_t seed) {
  const session::CodecInfo& info = session::codec_info(row.codec);
  session::NegotiatedStream n;
  n.remote_address = remote;
  n.codec.payload_type = n.local_payload_type = row.payload_type;
  n.codec.encoding = std::string(info.encoding);
  n.codec.clock_rate = info.rtp_clock;
  auto state = session::CodecState::create(row.codec, 20);
  session::MediaSession s(std::move(stream), std::move(*state), n, session::SplitMix64(seed));
  s.frame_room = session::frame_bytes(row.codec, 20);
  s.frame_ms = 20;
  s.frame_ticks = session::frame_ticks(row.codec, 20);
  s.detectors.activity = s.detectors.send_activity = media::FrameClassifier(info.sample_rate / 5);
  return s;
}

inline void bare_decode(session::CodecState& codec, ByteSpan payload, std::span<int16_t> out) {
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, session::G711State>)
          media::g711_decode(s.law, payload, out);
        else if constexpr (std::is_same_v<S, session::G722CodecState>)
          media::g722_decode(s.codec->decoder, payload, out);
        else if constexpr (std::is_same_v<S, session::OpusCodecState>)
          (void)s.codec->decoder.decode(payload, out);
      },
      codec.state());
}

// Two tones (440 and 1250 Hz) at `rate`: voiced audio that no codec's
// silence detection takes for a pause.
inline std::vector<int16_t> speech_like(size_t n, double rate) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / rate) +
                                  2000 * std::sin(2 * std::numbers::pi * 1250 * double(i) / rate));
  return out;
}

}  // namespace tovrek::engine::bench
