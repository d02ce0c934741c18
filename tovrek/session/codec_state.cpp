/*
 * Builds a call's coding state for one codec and frame length, and produces audio for frames that
 * were lost. CodecState::create picks the variant alternative once, and later calls find the codec
 * by visiting it. Opus and G.729 conceal inside their own decoders, whereas the others use the
 * waveform concealer stored beside them.
 */
#include "tovrek/session/codec_state.hpp"

#include <algorithm>
#include <stdexcept>

namespace tovrek::session {
namespace {

Result<OpusCodec, MediaError> make_opus(uint32_t frame_ms) {
  // Multiplied in 64 bits and then clamped: 5000000 ms is 5000000000 microseconds, which would
  // wrap to 705032704 in 32 bits.
  const uint64_t product = uint64_t{frame_ms} * 1000;
  const uint32_t micros = product > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(product);
  // 2.5 ms is never asked for: a call's frame is whole milliseconds.
  auto index = media::OpusConfig::duration_index_of(micros);
  if (!index || *index == 0)
    return make_unexpected(MediaError::codec(media::OpusError::of(media::OpusError::Kind::UnsupportedFrame, micros)));
  const media::OpusConfig config{4, *index};
  auto encoder = media::OpusEncoder::create(config);
  if (!encoder) return make_unexpected(MediaError::codec(encoder.error()));
  if (auto r = encoder->set_inband_fec(true); !r) return make_unexpected(MediaError::codec(r.error()));
  // The encoder spends bits on in-band FEC only when it expects loss, so a starting figure goes
  // with it; rebuild_session later puts the call's own figure in its place.
  if (auto r = encoder->set_packet_loss_perc(5); !r) return make_unexpected(MediaError::codec(r.error()));
  auto decoder = media::OpusDecoder::create(config);
  if (!decoder) return make_unexpected(MediaError::codec(decoder.error()));
  return OpusCodec{std::move(*encoder), std::move(*decoder)};
}

}  // namespace

Result<CodecState, MediaError> CodecState::create(Codec codec, uint32_t frame_ms) {
  // Counted at the PCM rate, not the RTP clock: G722 at 20 ms is 16 * 20 = 320 samples.
  const uint64_t frame_samples = uint64_t{samples_per_ms(codec)} * frame_ms;
  switch (codec) {
    case Codec::Pcmu:
    case Codec::Pcma: {
      const auto law = codec == Codec::Pcmu ? media::G711Law::MuLaw : media::G711Law::ALaw;
      return CodecState(G711State{law, {}}, frame_samples, codec);
    }
    case Codec::G722:
      return CodecState(G722CodecState{std::make_unique<G722Codec>(), {}}, frame_samples, codec);
    case Codec::G729:
      return CodecState(G729CodecState{std::make_unique<G729Codec>(G729Codec{media::g729::G729Encoder(false), {}})},
                        frame_samples, codec);
    case Codec::Opus: {
      auto opus = make_opus(frame_ms);
      if (!opus) return make_unexpected(opus.error());
      return CodecState(OpusCodecState{std::make_unique<OpusCodec>(std::move(*opus))}, frame_samples, codec);
    }
    case Codec::L16Narrowband:
    case Codec::L16Wideband:
      return CodecState(L16State{codec_info(codec).sample_rate, {}}, frame_samples, codec);
  }
  throw std::logic_error("unknown codec");
}

Result<size_t, MediaError> CodecState::conceal(std::span<int16_t> out, size_t count) {
  count = std::min(count, out.size());
  // The frame length limits the G.729 and waveform paths; Opus gets the count limited only by the
  // size of out.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, frame_samples_));
  auto waveform = [&](Concealer& concealer) -> Result<size_t, MediaError> {
    concealer.conceal_missing(out.first(n));
    return n;
  };
  return std::visit(
      [&](auto& s) -> Result<size_t, MediaError> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, OpusCodecState>) {
          auto r = s.codec->decoder.conceal(out.first(count));
          if (!r) return make_unexpected(MediaError::codec(r.error()));
          return *r;
        } else if constexpr (std::is_same_v<S, G729CodecState>) {
          size_t done = 0;
          // Only whole G.729 blocks are decoded, and the fill below zeroes the rest. With 80
          // samples a block, n = 200 gives two blocks and 40 zeros.
          for (; done + media::g729::frame_samples <= n; done += media::g729::frame_samples) {
            const auto frame = s.codec->decoder.decode_lost_frame();
            std::copy(frame.begin(), frame.end(), out.begin() + static_cast<ptrdiff_t>(done));
          }
          std::fill(out.begin() + static_cast<ptrdiff_t>(done), out.begin() + static_cast<ptrdiff_t>(n), 0);
          return n;
        } else {
          return waveform(s.concealer);
        }
      },
      state_);
}

void CodecState::set_annex_b(bool wanted) {
  auto* g729 = std::get_if<G729CodecState>(&state_);
  // An unchanged setting returns early because a new encoder loses the running history of the old
  // one. The decoder is kept in either case.
  if (!g729 || g729->codec->encoder.annex_b() == wanted) return;
  g729->codec->encoder = media::g729::G729Encoder(wanted);
}

bool CodecState::annex_b() const {
  const auto* g729 = std::get_if<G729CodecState>(&state_);
  return g729 && g729->codec->encoder.annex_b();
}

}  // namespace tovrek::session
