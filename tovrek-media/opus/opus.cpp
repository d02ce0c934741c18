#include "tovrek-media/opus/opus.hpp"

#include <opus/opus.h>

#include <fmt/format.h>

namespace tovrek::media {

OpusError OpusError::from_libopus(int code, uint64_t buffer_len) {
  switch (code) {
    case OPUS_BAD_ARG: return of(Kind::Rejected);
    case OPUS_BUFFER_TOO_SMALL: return of(Kind::BufferTooSmall, buffer_len);
    case OPUS_INVALID_PACKET: return of(Kind::InvalidPacket);
    case OPUS_ALLOC_FAIL: return of(Kind::OutOfMemory);
    default: return of(Kind::Internal);
  }
}

std::string to_string(const OpusError& e) {
  using K = OpusError::Kind;
  switch (e.kind) {
    case K::UnsupportedRate: return fmt::format("{} Hz is not one of the five rates Opus runs at", e.value);
    case K::UnsupportedFrame: return fmt::format("{} us is not a frame duration Opus cuts", e.value);
    case K::UnsupportedBitrate: return fmt::format("{} bit/s is outside {} to {}", e.value, 6000, 510000);
    case K::UnsupportedLoss: return fmt::format("a loss estimate of {} is not a percentage", e.value);
    case K::FrameLength: return fmt::format("a frame of {} samples, {} expected", e.value, e.expected);
    case K::BufferTooSmall: return fmt::format("a buffer of {}, which is too short", e.value);
    case K::InvalidPacket: return "not a decodable Opus packet";
    case K::Rejected: return "libopus refused an argument";
    case K::OutOfMemory: return "libopus could not allocate";
    case K::Internal: return "libopus failed internally";
  }
  return "libopus failed internally";
}

Result<uint8_t, OpusError> OpusConfig::rate_index_of(uint32_t hertz) {
  for (uint8_t i = 0; i < 5; ++i)
    if (kRates[i] == hertz) return i;
  return make_unexpected(OpusError::of(OpusError::Kind::UnsupportedRate, hertz));
}

Result<uint8_t, OpusError> OpusConfig::duration_index_of(uint32_t micros) {
  for (uint8_t i = 0; i < 6; ++i)
    if (kDurationsMicros[i] == micros) return i;
  return make_unexpected(OpusError::of(OpusError::Kind::UnsupportedFrame, micros));
}

Result<uint8_t, OpusError> OpusConfig::duration_index_of_millis(uint32_t millis) {
  uint64_t micros = uint64_t{millis} * 1000;
  if (millis == 5 || millis == 10 || millis == 20 || millis == 40 || millis == 60)
    return duration_index_of(static_cast<uint32_t>(micros));
  return make_unexpected(OpusError::of(OpusError::Kind::UnsupportedFrame, micros));
}

void OpusEncoder::Free::operator()(::OpusEncoder* e) const { opus_encoder_destroy(e); }
void OpusDecoder::Free::operator()(::OpusDecoder* d) const { opus_decoder_destroy(d); }

Result<OpusEncoder, OpusError> OpusEncoder::make(OpusConfig config, int channels) {
  int err = OPUS_OK;
  ::OpusEncoder* e = opus_encoder_create(static_cast<opus_int32>(config.rate()), channels, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || !e) {
    if (e) opus_encoder_destroy(e);
    return make_unexpected(OpusError::from_libopus(err == OPUS_OK ? OPUS_ALLOC_FAIL : err));
  }
  return OpusEncoder(config, channels, e);
}

Result<OpusEncoder, OpusError> OpusEncoder::create(OpusConfig config) { return make(config, 1); }
Result<OpusEncoder, OpusError> OpusEncoder::create_stereo(OpusConfig config) { return make(config, 2); }

Result<void, OpusError> OpusEncoder::set_bitrate(uint32_t bps) {
  if (bps < 6000 || bps > 510000) return make_unexpected(OpusError::of(OpusError::Kind::UnsupportedBitrate, bps));
  int r = opus_encoder_ctl(enc_.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(bps)));
  if (r != OPUS_OK) return make_unexpected(OpusError::from_libopus(r));
  return {};
}

Result<void, OpusError> OpusEncoder::set_inband_fec(bool on) {
  int r = opus_encoder_ctl(enc_.get(), OPUS_SET_INBAND_FEC(on ? 1 : 0));
  if (r != OPUS_OK) return make_unexpected(OpusError::from_libopus(r));
  return {};
}

Result<void, OpusError> OpusEncoder::set_packet_loss_perc(uint32_t percent) {
  if (percent > 100) return make_unexpected(OpusError::of(OpusError::Kind::UnsupportedLoss, percent));
  int r = opus_encoder_ctl(enc_.get(), OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(percent)));
  if (r != OPUS_OK) return make_unexpected(OpusError::from_libopus(r));
  return {};
}

Result<size_t, OpusError> OpusEncoder::encode(std::span<const int16_t> samples, std::span<uint8_t> packet) {
  size_t expected = config_.frame_samples() * static_cast<size_t>(channels_);
  if (samples.size() != expected)
    return make_unexpected(OpusError::of(OpusError::Kind::FrameLength, samples.size(), expected));
  if (packet.empty()) return make_unexpected(OpusError::of(OpusError::Kind::BufferTooSmall, 0));
  opus_int32 cap = packet.size() > INT32_MAX ? INT32_MAX : static_cast<opus_int32>(packet.size());
  opus_int32 n = opus_encode(enc_.get(), samples.data(), static_cast<int>(config_.frame_samples()), packet.data(), cap);
  if (n < 0) return make_unexpected(OpusError::from_libopus(n, packet.size()));
  return static_cast<size_t>(n);
}

Result<uint32_t, OpusError> OpusEncoder::packet_loss_perc() const {
  opus_int32 v = -1;
  int r = opus_encoder_ctl(enc_.get(), OPUS_GET_PACKET_LOSS_PERC(&v));
  if (r != OPUS_OK) return make_unexpected(OpusError::from_libopus(r));
  if (v < 0) return make_unexpected(OpusError::of(OpusError::Kind::Internal));
  return static_cast<uint32_t>(v);
}

Result<uint32_t, OpusError> OpusEncoder::lookahead() const {
  opus_int32 v = -1;
  int r = opus_encoder_ctl(enc_.get(), OPUS_GET_LOOKAHEAD(&v));
  if (r != OPUS_OK) return make_unexpected(OpusError::from_libopus(r));
  if (v < 0) return make_unexpected(OpusError::of(OpusError::Kind::Internal));
  return static_cast<uint32_t>(v);
}

Result<uint16_t, OpusError> OpusEncoder::preskip_48k() const {
  auto la = lookahead();
  if (!la) return make_unexpected(la.error());
  uint64_t rate = config_.rate();
  uint64_t v = (uint64_t{*la} * 48000 + rate - 1) / rate;
  if (v > 65535) return make_unexpected(OpusError::of(OpusError::Kind::Internal));
  return static_cast<uint16_t>(v);
}

Result<OpusDecoder, OpusError> OpusDecoder::create(OpusConfig config) {
  int err = OPUS_OK;
  ::OpusDecoder* d = opus_decoder_create(static_cast<opus_int32>(config.rate()), 1, &err);
  if (err != OPUS_OK || !d) {
    if (d) opus_decoder_destroy(d);
    return make_unexpected(OpusError::from_libopus(err == OPUS_OK ? OPUS_ALLOC_FAIL : err));
  }
  return OpusDecoder(config, d);
}

namespace {

int frame_size_arg(size_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int>(n); }

}  // namespace

Result<size_t, OpusError> OpusDecoder::decode(std::span<const uint8_t> packet, std::span<int16_t> output) {
  if (packet.empty()) return make_unexpected(OpusError::of(OpusError::Kind::InvalidPacket));
  if (output.size() < config_.frame_samples())
    return make_unexpected(OpusError::of(OpusError::Kind::BufferTooSmall, output.size()));
  if (packet.size() > INT32_MAX) return make_unexpected(OpusError::of(OpusError::Kind::InvalidPacket));
  int n = opus_decode(dec_.get(), packet.data(), static_cast<opus_int32>(packet.size()), output.data(),
                      frame_size_arg(output.size()), 0);
  if (n < 0) return make_unexpected(OpusError::from_libopus(n, output.size()));
  return static_cast<size_t>(n);
}

Result<size_t, OpusError> OpusDecoder::conceal(std::span<int16_t> output) {
  size_t expected = config_.frame_samples();
  if (output.size() != expected)
    return make_unexpected(OpusError::of(OpusError::Kind::FrameLength, output.size(), expected));
  int n = opus_decode(dec_.get(), nullptr, 0, output.data(), frame_size_arg(expected), 0);
  if (n < 0) return make_unexpected(OpusError::from_libopus(n, output.size()));
  return static_cast<size_t>(n);
}

Result<size_t, OpusError> OpusDecoder::decode_fec(std::span<const uint8_t> next, std::span<int16_t> output) {
  if (next.empty()) return make_unexpected(OpusError::of(OpusError::Kind::InvalidPacket));
  size_t expected = config_.frame_samples();
  if (output.size() != expected)
    return make_unexpected(OpusError::of(OpusError::Kind::FrameLength, output.size(), expected));
  if (next.size() > INT32_MAX) return make_unexpected(OpusError::of(OpusError::Kind::InvalidPacket));
  int n = opus_decode(dec_.get(), next.data(), static_cast<opus_int32>(next.size()), output.data(),
                      frame_size_arg(expected), 1);
  if (n < 0) return make_unexpected(OpusError::from_libopus(n, output.size()));
  return static_cast<size_t>(n);
}

std::size_t opus_packet_samples(std::span<const uint8_t> packet, uint32_t rate) {
  if (packet.empty() || packet.size() > INT32_MAX) return 0;
  const int n = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), static_cast<opus_int32>(rate));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace tovrek::media
