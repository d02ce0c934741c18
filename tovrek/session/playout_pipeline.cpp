#include "tovrek/session/playout_pipeline.hpp"

#include <algorithm>
#include <optional>

#include "tovrek-media/formats/l16.hpp"
#include "tovrek-media/g711.hpp"
#include "tovrek-media/mixing.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/pipeline_taps.hpp"

namespace tovrek::engine {
namespace {

using rtp::PlayoutFrame;
using Kind = PlayoutFrame::Kind;
using Out = std::span<int16_t>;

constexpr uint8_t kComfortNoisePayload = 13;
constexpr size_t kG729Frame = media::g729::frame_samples;

void zero_from(Out out, size_t from) {
  if (from < out.size()) std::fill(out.begin() + static_cast<ptrdiff_t>(from), out.end(), 0);
}

// The waveform concealer of codecs that have none of their own.
Concealer* waveform_concealer(CodecState& codec) {
  return std::visit(
      [](auto& s) -> Concealer* {
        if constexpr (requires { s.concealer; })
          return &s.concealer;
        else
          return nullptr;
      },
      codec.state());
}

// Concealment never reaches back across a pause.
void forget_history(CodecState& codec) {
  if (Concealer* c = waveform_concealer(codec)) *c = Concealer{};
}

// A failed concealment (an Opus decoder error) plays zeros.
PlayedFrame conceal(CodecState& codec, Out out) {
  if (!codec.conceal(out, out.size())) std::fill(out.begin(), out.end(), 0);
  return PlayedFrame::Concealed;
}

// G.729 Annex B noise for every whole 10 ms frame, zeros after.
PlayedFrame g729_noise(media::g729::G729Decoder& decoder, Out out) {
  size_t done = 0;
  for (; done + kG729Frame <= out.size(); done += kG729Frame) {
    const auto frame = decoder.decode_no_transmission();
    std::copy(frame.begin(), frame.end(), out.begin() + static_cast<ptrdiff_t>(done));
  }
  zero_from(out, done);
  return PlayedFrame::ComfortNoise;
}

// k speech frames, optionally then one SID: anything else cannot be decoded.
bool g729_payload_decodable(size_t length) {
  const size_t rest = length % media::g729::speech_frame_bytes;
  return (rest == 0 && length > 0) || rest == media::g729::sid_frame_bytes;
}

PlayedFrame decode_g729(G729CodecState& s, CodecState& codec, ByteSpan payload, Out out) {
  if (!g729_payload_decodable(payload.size())) return conceal(codec, out);
  auto& decoder = s.codec->decoder;
  size_t done = media::g729::g729_decode_frames(decoder, payload, out);
  for (; done + kG729Frame <= out.size(); done += kG729Frame) {
    const auto frame = decoder.decode_lost_frame();
    std::copy(frame.begin(), frame.end(), out.begin() + static_cast<ptrdiff_t>(done));
  }
  zero_from(out, done);
  return payload.size() < media::g729::speech_frame_bytes ? PlayedFrame::ComfortNoise : PlayedFrame::Decoded;
}

// A packet of the call's own codec.
PlayedFrame decode_own(CodecState& codec, ByteSpan payload, Out out) {
  return std::visit(
      [&](auto& s) -> PlayedFrame {
        using S = std::decay_t<decltype(s)>;
        size_t decoded = 0;
        if constexpr (std::is_same_v<S, G729CodecState>) {
          return decode_g729(s, codec, payload, out);
        } else if constexpr (std::is_same_v<S, OpusCodecState>) {
          auto r = s.codec->decoder.decode(payload, out);
          if (!r) return conceal(codec, out);
          zero_from(out, *r);
          return PlayedFrame::Decoded;
        } else {
          if constexpr (std::is_same_v<S, G711State>)
            decoded = media::g711_decode(s.law, payload, out);
          else if constexpr (std::is_same_v<S, G722CodecState>)
            decoded = media::g722_decode(s.codec->decoder, payload, out);
          else
            decoded = media::l16_decode(1, payload, out);
          zero_from(out, decoded);
          s.concealer.push_frame(out.first(decoded));
          return PlayedFrame::Decoded;
        }
      },
      codec.state());
}

// The other G.711 law's static type, when this call may play it: not when
// the telephone events arrive with that very number.
std::optional<media::G711Law> other_law(const MediaSession& s, uint8_t payload_type) {
  const Codec codec = s.codec.codec();
  const auto& events = s.negotiated.telephone_event_local;
  if (codec == Codec::Pcmu && payload_type == 8 && events != uint8_t{8}) return media::G711Law::ALaw;
  if (codec == Codec::Pcma && payload_type == 0 && events != uint8_t{0}) return media::G711Law::MuLaw;
  return std::nullopt;
}

bool own_payload(const MediaSession& s, uint8_t payload_type) {
  return payload_type == s.negotiated.codec.payload_type || payload_type == s.negotiated.local_payload_type;
}

PlayedFrame comfort_noise_packet(MediaSession& s, ByteSpan payload, Out out) {
  if (auto params = media::decode_cn_payload(payload)) s.comfort_noise.params = *params;
  media::comfort_noise(s.comfort_noise, out);
  forget_history(s.codec);
  return PlayedFrame::ComfortNoise;
}

PlayedFrame play_packet(MediaSession& s, const rtp::PlayoutPacket& packet, Out out) {
  if (packet.payload_type == kComfortNoisePayload) return comfort_noise_packet(s, packet.payload, out);
  if (own_payload(s, packet.payload_type)) return decode_own(s.codec, packet.payload, out);
  if (auto law = other_law(s, packet.payload_type)) {
    zero_from(out, media::g711_decode(*law, packet.payload, out));
    return PlayedFrame::Decoded;
  }
  return conceal(s.codec, out);
}

// The lost frame rebuilt from the next Opus packet's redundancy, which then
// stays to be played at its own turn.
bool recover_from_fec(MediaSession& s, Out out) {
  auto* opus = std::get_if<OpusCodecState>(&s.codec.state());
  if (!opus) return false;
  const auto next = s.rtp.playout_peek();
  if (!next || !own_payload(s, next->payload_type) || !media::opus_packet_has_fec(next->payload)) return false;
  auto r = opus->codec->decoder.decode_fec(next->payload, out);
  if (!r) return false;
  zero_from(out, *r);
  if (s.counters.fec_recovered != UINT64_MAX) ++s.counters.fec_recovered;
  return true;
}

PlayedFrame stretch(CodecState& codec, Out out) {
  if (Concealer* c = waveform_concealer(codec)) {
    c->conceal_inserted(out);
    return PlayedFrame::Concealed;
  }
  if (auto* g729 = std::get_if<G729CodecState>(&codec.state()))
    if (!g729->codec->decoder.previous_frame_active) return g729_noise(g729->codec->decoder, out);
  return conceal(codec, out);
}

PlayedFrame nothing_to_play(MediaSession& s, Out out) {
  forget_history(s.codec);
  if (auto* g729 = std::get_if<G729CodecState>(&s.codec.state()))
    if (!g729->codec->decoder.previous_frame_active) return g729_noise(g729->codec->decoder, out);
  if (s.comfort_noise.params) {
    media::comfort_noise(s.comfort_noise, out);
    return PlayedFrame::ComfortNoise;
  }
  std::fill(out.begin(), out.end(), 0);
  return PlayedFrame::Silence;
}

PlayedFrame fill_frame(MediaSession& s, Out out) {
  const PlayoutFrame frame = s.rtp.playout_pop(s.detectors.played_silent);
  switch (frame.kind) {
    case Kind::Packet:
      return play_packet(s, frame.packet, out);
    case Kind::Lost:
      if (recover_from_fec(s, out)) return PlayedFrame::Concealed;
      return conceal(s.codec, out);
    case Kind::Stretch:
      return stretch(s.codec, out);
    case Kind::Empty:
      break;
  }
  return nothing_to_play(s, out);
}

// What was played, tones included, for the processor's echo reference.
void append_far_end(FarEndHistory& h, std::span<const int16_t> frame) {
  const size_t length = h.ring.size();
  if (length == 0) return;
  for (int16_t sample : frame) {
    if (h.write < length) h.ring[h.write] = sample;
    h.write = (h.write + 1) % length;
    if (h.fill < length) ++h.fill;
  }
}

}  // namespace

PlayedFrame playout_pipeline(MediaSession& s, std::span<int16_t> out, size_t wanted) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>({wanted, out.size(), s.codec.frame_samples()}));
  const Out frame = out.first(n);
  const PlayedFrame played = fill_frame(s, frame);

  analyse_received(s, frame);
  s.detectors.played_silent = s.detectors.activity.classify_frame(frame);
  record_received(s, frame);

  if (s.signals.local_tone) {
    auto& scratch = s.signals.tone_scratch;
    if (scratch.size() < n) scratch.resize(n, 0);
    const Out tone = Out(scratch).first(n);
    s.signals.local_tone->next_block(tone);
    media::mix_into_saturating(frame, tone);
  }
  if (s.taps.processor && n > 0) append_far_end(*s.taps.processor, frame);
  return played;
}

}  // namespace tovrek::engine
