#pragma once
// A call's encoder, decoder and loss concealer for its one codec, built for
// one frame length. Both audio pipelines dispatch on the variant.
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "tovrek-base/result.hpp"
#include "tovrek-media/g711.hpp"
#include "tovrek-media/g722/g722.hpp"
#include "tovrek-media/g729/decoder.hpp"
#include "tovrek-media/g729/encoder.hpp"
#include "tovrek-media/opus/opus.hpp"
#include "tovrek-media/plc.hpp"
#include "tovrek/session/codec.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::session {

using Concealer = media::Plc;

struct G711State {
  media::G711Law law = media::G711Law::MuLaw;
  Concealer concealer;
};

struct G722Codec {
  media::G722State encoder;
  media::G722State decoder;
};
struct G722CodecState {
  std::unique_ptr<G722Codec> codec;
  Concealer concealer;
};

struct G729Codec {
  media::g729::G729Encoder encoder;  // with the Annex B part only when asked for
  media::g729::G729Decoder decoder;  // takes SID frames in any case
};
struct G729CodecState {
  std::unique_ptr<G729Codec> codec;
};

struct OpusCodec {
  media::OpusEncoder encoder;
  media::OpusDecoder decoder;
};
struct OpusCodecState {
  std::unique_ptr<OpusCodec> codec;
};

struct L16State {
  uint32_t rate = 8000;
  Concealer concealer;
};

class CodecState {
 public:
  using Variant = std::variant<G711State, G722CodecState, G729CodecState, OpusCodecState, L16State>;

  // Only Opus can refuse: a frame length it does not cut, or libopus itself.
  static Result<CodecState, MediaError> create(Codec codec, uint32_t frame_ms);

  // Fills one frame for a packet that did not come; the samples written.
  Result<size_t, MediaError> conceal(std::span<int16_t> out, size_t count);

  // G.729 only: the encoder half is rebuilt when its Annex B part disagrees.
  void set_annex_b(bool wanted);
  bool annex_b() const;

  Variant& state() { return state_; }
  const Variant& state() const { return state_; }
  uint64_t frame_samples() const { return frame_samples_; }
  Codec codec() const { return codec_; }

 private:
  CodecState(Variant state, uint64_t frame_samples, Codec codec)
      : state_(std::move(state)), frame_samples_(frame_samples), codec_(codec) {}

  Variant state_;
  uint64_t frame_samples_ = 0;
  Codec codec_ = Codec::Pcmu;
};

}  // namespace tovrek::session
