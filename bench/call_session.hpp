#pragma once
// A call's media session built straight from its codec for the benchmarks,
// without negotiation: 20 ms frames sending to `remote`; and the bare decode
// of one payload of that codec.
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "tovrek-media/g711.hpp"
#include "tovrek-media/g722/g722.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::engine::bench {

struct CodecRow {
  Codec codec;
  uint8_t payload_type;
};

inline rtp::RtpStreamConfig call_stream_config(CodecRow row, const SocketAddress& remote, uint32_t ssrc) {
  const CodecInfo& info = codec_info(row.codec);
  rtp::RtpStreamConfig config;
  config.remote = remote;
  config.payload_types = rtp::PayloadTypeSet::of({row.payload_type});
  config.local_ssrc = ssrc;
  config.clock_rate = info.rtp_clock;
  config.payload_type = row.payload_type;
  config.playout = rtp::call_playout_config(frame_ticks(row.codec, 20));
  return config;
}

inline MediaSession call_session(CodecRow row, const SocketAddress& remote, rtp::RtpStream stream, uint64_t seed) {
  const CodecInfo& info = codec_info(row.codec);
  NegotiatedStream n;
  n.remote_address = remote;
  n.codec.payload_type = n.local_payload_type = row.payload_type;
  n.codec.encoding = std::string(info.encoding);
  n.codec.clock_rate = info.rtp_clock;
  auto state = CodecState::create(row.codec, 20);
  MediaSession s(std::move(stream), std::move(*state), n, SplitMix64(seed));
  s.frame_bytes.assign(frame_bytes(row.codec, 20), 0);
  s.frame_ms = 20;
  s.frame_ticks = frame_ticks(row.codec, 20);
  s.activity = s.send_activity = media::FrameClassifier(info.sample_rate / 5);
  return s;
}

inline void bare_decode(CodecState& codec, ByteSpan payload, std::span<int16_t> out) {
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, G711State>)
          media::g711_decode(s.law, payload, out);
        else if constexpr (std::is_same_v<S, G722CodecState>)
          media::g722_decode(s.codec->decoder, payload, out);
        else if constexpr (std::is_same_v<S, OpusCodecState>)
          (void)s.codec->decoder.decode(payload, out);
      },
      codec.state());
}

}  // namespace tovrek::engine::bench
