#pragma once
// The thin layer over libopus: fixed-duration frames, the encoder controls the
// library sets, decoding with loss recovery, and libopus failures mapped to one
// error type with fixed texts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tovrek-base/result.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace tovrek::media {

struct OpusError {
  enum class Kind {
    UnsupportedRate,
    UnsupportedFrame,
    UnsupportedBitrate,
    UnsupportedLoss,
    FrameLength,
    BufferTooSmall,
    InvalidPacket,
    Rejected,
    OutOfMemory,
    Internal,
  };
  Kind kind;
  uint64_t value = 0;     // hertz, micros, bits per second, percent, supplied
  uint64_t expected = 0;  // FrameLength only

  static OpusError of(Kind k, uint64_t v = 0, uint64_t e = 0) { return {k, v, e}; }
  // A libopus error code; `buffer_len` is what BufferTooSmall carries.
  static OpusError from_libopus(int code, uint64_t buffer_len = 0);
  bool operator==(const OpusError&) const = default;
};
std::string to_string(const OpusError& e);

// Rates and frame durations Opus runs at, by index.
struct OpusConfig {
  static constexpr uint32_t kRates[5] = {8000, 12000, 16000, 24000, 48000};
  static constexpr uint32_t kDurationsMicros[6] = {2500, 5000, 10000, 20000, 40000, 60000};

  uint8_t rate_index = 4;
  uint8_t duration_index = 3;

  static Result<uint8_t, OpusError> rate_index_of(uint32_t hertz);
  static Result<uint8_t, OpusError> duration_index_of(uint32_t micros);
  // A call's frame length in whole milliseconds (5, 10, 20, 40 or 60).
  static Result<uint8_t, OpusError> duration_index_of_millis(uint32_t millis);

  uint32_t rate() const { return kRates[rate_index]; }
  uint32_t duration_micros() const { return kDurationsMicros[duration_index]; }
  // Samples of one frame per channel.
  size_t frame_samples() const { return size_t{rate()} * duration_micros() / 1000000; }
};

class OpusEncoder {
 public:
  static Result<OpusEncoder, OpusError> create(OpusConfig config);
  static Result<OpusEncoder, OpusError> create_stereo(OpusConfig config);

  Result<void, OpusError> set_bitrate(uint32_t bits_per_second);
  Result<void, OpusError> set_inband_fec(bool on);
  Result<void, OpusError> set_packet_loss_perc(uint32_t percent);
  Result<uint32_t, OpusError> packet_loss_perc() const;
  // One frame of interleaved samples; the packet's length in bytes.
  Result<size_t, OpusError> encode(std::span<const int16_t> samples, std::span<uint8_t> packet);
  Result<uint32_t, OpusError> lookahead() const;
  // The look-ahead as samples at 48000 Hz (the OpusHead pre-skip).
  Result<uint16_t, OpusError> preskip_48k() const;

  OpusConfig config() const { return config_; }
  int channels() const { return channels_; }

 private:
  struct Free {
    void operator()(::OpusEncoder* e) const;
  };
  OpusEncoder(OpusConfig c, int channels, ::OpusEncoder* e) : config_(c), channels_(channels), enc_(e) {}
  static Result<OpusEncoder, OpusError> make(OpusConfig config, int channels);
  OpusConfig config_;
  int channels_;
  std::unique_ptr<::OpusEncoder, Free> enc_;
};

class OpusDecoder {
 public:
  static Result<OpusDecoder, OpusError> create(OpusConfig config);

  // Decodes a received packet (the whole output is offered); samples written.
  Result<size_t, OpusError> decode(std::span<const uint8_t> packet, std::span<int16_t> output);
  // Conceals one lost frame.
  Result<size_t, OpusError> conceal(std::span<int16_t> output);
  // Rebuilds the lost frame from the in-band redundancy of the next packet.
  Result<size_t, OpusError> decode_fec(std::span<const uint8_t> next_packet, std::span<int16_t> output);

  OpusConfig config() const { return config_; }

 private:
  struct Free {
    void operator()(::OpusDecoder* d) const;
  };
  OpusDecoder(OpusConfig c, ::OpusDecoder* d) : config_(c), dec_(d) {}
  OpusConfig config_;
  std::unique_ptr<::OpusDecoder, Free> dec_;
};

// Samples per channel the packet decodes to at `rate` (2.5 to 120 ms of
// audio); 0 for a packet libopus cannot read.
std::size_t opus_packet_samples(std::span<const uint8_t> packet, uint32_t rate);

// Whether the packet's first frame carries in-band FEC (LBRR) data; a
// malformed packet is simply false.
bool opus_packet_has_fec(std::span<const uint8_t> packet);

}  // namespace tovrek::media
