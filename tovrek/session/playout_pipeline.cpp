#include "tovrek/session/playout_pipeline.hpp"

#include <algorithm>
#include <optional>

#include "tovrek-media/formats/l16.hpp"
#include "tovrek-media/g711.hpp"
#include "tovrek-media/mixing.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/pipeline_taps.hpp"

namespace tovrek::session {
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

// The longest packet played whole: 200 ms at the codec rate (RFC 3551 4.2;
// Opus packets never exceed 120 ms). What lies beyond is not played.
size_t longest_packet(const CodecState& codec) { return codec_info(codec.codec()).sample_rate / 5; }

// Samples a packet of the call's own codec decodes to; 0 when it cannot be read.
size_t packet_samples(const CodecState& codec, ByteSpan payload) {
  return std::visit(
      [&](const auto& s) -> size_t {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, G711State>)
          return payload.size();
        else if constexpr (std::is_same_v<S, G722CodecState>)
          return 2 * payload.size();
        else if constexpr (std::is_same_v<S, L16State>)
          return payload.size() / 2;
        else if constexpr (std::is_same_v<S, G729CodecState>)
          return payload.size() / media::g729::speech_frame_bytes * kG729Frame;
        else
          return media::opus_packet_samples(payload, s.codec->decoder.config().rate());
      },
      codec.state());
}

// Where a packet's audio is decoded: straight into the frame when it fits,
// else into the carry, which the frames after this one play from.
Out decode_target(MediaSession& s, size_t samples, Out out) {
  if (samples <= out.size()) return out;
  // The decoders take no less than a frame (Opus decodes a whole one).
  const size_t room = std::max<size_t>(std::min(samples, longest_packet(s.codec)), s.codec.frame_samples());
  return s.carry.room(room);
}

// The frame's share of what was decoded into `target`; zeros after a short packet.
PlayedFrame deliver(MediaSession& s, Out target, size_t decoded, Out out, PlayedFrame kind) {
  if (target.data() == out.data())
    zero_from(out, decoded);
  else
    s.carry.hold(decoded, out, kind);
  return kind;
}

PlayedFrame decode_g729(G729CodecState& g, MediaSession& s, ByteSpan payload, Out out) {
  if (!g729_payload_decodable(payload.size())) return conceal(s.codec, out);
  auto& decoder = g.codec->decoder;
  const Out target = decode_target(s, packet_samples(s.codec, payload), out);
  size_t done = media::g729::g729_decode_frames(decoder, payload, target);
  // A lone SID, or a packet shorter than the frame: the decoder carries on.
  for (; done + kG729Frame <= out.size() && target.data() == out.data(); done += kG729Frame) {
    const auto frame = decoder.decode_lost_frame();
    std::copy(frame.begin(), frame.end(), out.begin() + static_cast<ptrdiff_t>(done));
  }
  const PlayedFrame kind =
      payload.size() < media::g729::speech_frame_bytes ? PlayedFrame::ComfortNoise : PlayedFrame::Decoded;
  return deliver(s, target, done, out, kind);
}

// A packet of the call's own codec.
PlayedFrame decode_own(MediaSession& s, ByteSpan payload, Out out) {
  CodecState& codec = s.codec;
  return std::visit(
      [&](auto& c) -> PlayedFrame {
        using S = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<S, G729CodecState>) {
          return decode_g729(c, s, payload, out);
        } else {
          const Out target = decode_target(s, packet_samples(codec, payload), out);
          if constexpr (std::is_same_v<S, OpusCodecState>) {
            auto r = c.codec->decoder.decode(payload, target);
            if (!r) return conceal(codec, out);
            return deliver(s, target, *r, out, PlayedFrame::Decoded);
          } else {
            size_t decoded = 0;
            if constexpr (std::is_same_v<S, G711State>)
              decoded = media::g711_decode(c.law, payload, target);
            else if constexpr (std::is_same_v<S, G722CodecState>)
              decoded = media::g722_decode(c.codec->decoder, payload, target);
            else
              decoded = media::l16_decode(1, payload, target);
            c.concealer.push_frame(target.first(decoded));
            return deliver(s, target, decoded, out, PlayedFrame::Decoded);
          }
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
  if (own_payload(s, packet.payload_type)) return decode_own(s, packet.payload, out);
  if (auto law = other_law(s, packet.payload_type)) {
    const Out target = decode_target(s, packet.payload.size(), out);
    return deliver(s, target, media::g711_decode(*law, packet.payload, target), out, PlayedFrame::Decoded);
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

// Samples of one frame of the playout buffer: one of the far end's packets.
size_t buffer_frame_samples(const MediaSession& s) {
  const uint64_t rate = codec_info(s.codec.codec()).sample_rate;
  const uint64_t clock = std::max<uint32_t>(s.rtp.playout_clock_rate(), 1);
  return static_cast<size_t>(uint64_t{s.rtp.playout_frame_duration()} * rate / clock);
}

// A lost or inserted frame as long as the far end's packets: frame by frame
// into the carry when that is longer than what is left of this frame, the
// last frame of a loss rebuilt from the next packet's redundancy when it can be.
template <class One>
PlayedFrame conceal_packet(MediaSession& s, Out out, One one, bool lost) {
  const size_t total = std::min(buffer_frame_samples(s), longest_packet(s.codec));
  const size_t frame = static_cast<size_t>(s.codec.frame_samples());
  if (total <= out.size() || frame == 0) {
    if (lost && recover_from_fec(s, out)) return PlayedFrame::Concealed;
    return one(out);
  }
  const size_t frames = (total + frame - 1) / frame;
  const Out room = s.carry.room(frames * frame);
  PlayedFrame kind = PlayedFrame::Concealed;
  for (size_t i = 0; i < frames; ++i) {
    const Out part = room.subspan(i * frame, frame);
    if (!(lost && i + 1 == frames && recover_from_fec(s, part))) kind = one(part);
  }
  s.carry.hold(total, out, kind);
  return kind;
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

// What the next entry of the playout buffer gives; `empty` tells that it had nothing.
PlayedFrame fill_frame(MediaSession& s, Out out, bool& empty) {
  const PlayoutFrame frame = s.rtp.playout_pop(s.detectors.played_silent);
  switch (frame.kind) {
    case Kind::Packet:
      return play_packet(s, frame.packet, out);
    case Kind::Lost:
      return conceal_packet(s, out, [&](Out part) { return conceal(s.codec, part); }, true);
    case Kind::Stretch:
      return conceal_packet(s, out, [&](Out part) { return stretch(s.codec, part); }, false);
    case Kind::Empty:
      break;
  }
  empty = true;
  return nothing_to_play(s, out);
}

// A frame that starts with what a long packet left: the buffer is asked for
// more only when that runs out inside the frame.
PlayedFrame continue_carry(MediaSession& s, Out frame) {
  const PlayedFrame carried = s.carry.kind();
  const size_t taken = s.carry.take(frame);
  if (taken == frame.size()) return carried;
  bool empty = false;
  const PlayedFrame rest = fill_frame(s, frame.subspan(taken), empty);
  return empty ? carried : rest;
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
  bool empty = false;
  const PlayedFrame played = s.carry.empty() ? fill_frame(s, frame, empty) : continue_carry(s, frame);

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

}  // namespace tovrek::session
