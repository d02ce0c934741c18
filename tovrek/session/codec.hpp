#pragma once
// The codecs a call's media can run, with what each one fixes: its SDP name,
// its RTP clock, the rate of its PCM and the size of one encoded frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-audio/linked_session.hpp"

namespace tovrek::session {

// The internal order; the host numbers them differently (`abi_number`).
enum class Codec : uint8_t { Pcmu = 0, Pcma = 1, G722 = 2, G729 = 3, Opus = 4, L16Narrowband = 5, L16Wideband = 6 };

struct CodecInfo {
  std::string_view encoding;      // the name in an rtpmap
  std::string_view display_name;  // what log lines and codec lists print
  uint32_t rtp_clock;             // RTP timestamp units a second
  uint32_t sample_rate;           // the PCM rate, at which frame_samples counts
  uint8_t abi_number;             // TovrekCodec
};

const CodecInfo& codec_info(Codec codec);

// "Pcmu" ... "L16Wideband".
std::string to_string(Codec codec);

inline uint32_t samples_per_ms(Codec codec) { return codec_info(codec).sample_rate / 1000; }
// RTP timestamp units of one frame of `frame_ms`.
uint32_t frame_ticks(Codec codec, uint32_t frame_ms);
// The encoded frame buffer of a frame of `frame_ms`.
uint64_t frame_bytes(Codec codec, uint32_t frame_ms);

// The negotiated rtpmap entry as a codec: names compare ASCII case-insensitively;
// only L16 looks at the clock rate and insists on one channel.
std::optional<Codec> codec_from_rtpmap(std::string_view encoding, const std::optional<std::string>& parameters,
                                       uint32_t clock_rate);

// The RFC 4733 event code of a keypad character.
std::optional<uint8_t> dtmf_event_code(char32_t key);

// The audio engine's copy of the numbering.
audio::MediaCodec to_media_codec(Codec codec);

}  // namespace tovrek::session
