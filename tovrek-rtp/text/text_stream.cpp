#include "tovrek-rtp/text/text_stream.hpp"

#include <algorithm>
#include <vector>

#include "tovrek-rtp/red.hpp"
#include "tovrek-rtp/text/t140.hpp"
#include "tovrek-rtp/wire.hpp"

namespace tovrek::rtp {

namespace {
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
}  // namespace

TextStream::TextStream(const TextSettings& settings, uint32_t ssrc, uint16_t sequence, uint32_t timestamp_base)
    : settings_(settings),
      ssrc_(ssrc),
      timestamp_base_(timestamp_base),
      sequence_(sequence),
      bom_pending_(settings.send_bom) {
  budget_ = settings_.cps_limit ? budget_cap() : UINT64_MAX;
}

uint64_t TextStream::budget_cap() const {
  return std::max<uint64_t>(saturating_mul(settings_.cps, settings_.interval.as_millis()), 1000);
}

Result<TextStream, TextSettingsError> TextStream::create(const TextSettings& settings, uint32_t ssrc,
                                                         uint16_t sequence, uint32_t timestamp_base) {
  TOVREK_TRY(settings.check());
  return TextStream(settings, ssrc, sequence, timestamp_base);
}

Result<void, TextSettingsError> TextStream::reconfigure(const TextSettings& settings) {
  TOVREK_TRY(settings.check());
  settings_ = settings;
  while (history_.size() > settings_.generations) history_.pop_front();
  repeats_pending_ = std::min(settings_.generations, repeats_pending_);
  if (settings_.cps_limit) budget_ = std::min(budget_cap(), budget_);
  return {};
}

Result<void, TextError> TextStream::queue(std::string_view text) {
  std::vector<char32_t> scalars;
  bool cr = pending_cr_;
  decode_utf8(text, [&](char32_t c) {
    const bool follows_cr = cr;
    cr = c == U'\r';
    if (c == U'\r') {
      scalars.push_back(kLineSeparator);
    } else if (c == U'\n') {
      if (!follows_cr) scalars.push_back(kLineSeparator);
    } else {
      scalars.push_back(c);
    }
  });
  const uint64_t room = settings_.queue_limit > queue_.size() ? settings_.queue_limit - queue_.size() : 0;
  if (scalars.size() > room) return make_unexpected(TextError{TextError::Kind::TextBufferFull, room});
  queue_.insert(queue_.end(), scalars.begin(), scalars.end());
  pending_cr_ = cr;
  return {};
}

std::optional<TextPacket> TextStream::poll_transmit(Duration now) {
  if (queue_.empty() && repeats_pending_ == 0) return std::nullopt;
  if (last_send_ && now < *last_send_ + settings_.interval) return std::nullopt;
  last_send_ = now;

  uint64_t allowance = UINT64_MAX;
  if (settings_.cps_limit) {
    if (budget_at_) {
      const uint64_t grown = saturating_mul(settings_.cps, (now - *budget_at_).as_millis());
      budget_ = std::min(budget_cap(), budget_ > UINT64_MAX - grown ? UINT64_MAX : budget_ + grown);
    }
    budget_at_ = now;
    allowance = budget_ / 1000;
  }

  Bytes payload;
  if (bom_pending_ && allowance > 0) {
    append_utf8(payload, kByteOrderMark);
    bom_pending_ = false;
  }
  uint64_t taken = 0;
  while (!queue_.empty() && taken < allowance) {
    const char32_t c = queue_.front();
    if (payload.size() + utf8_length(c) > kMaxTextPayload) break;
    append_utf8(payload, c);
    queue_.pop_front();
    ++taken;
  }
  if (settings_.cps_limit) budget_ -= std::min(budget_, saturating_mul(taken, 1000));
  if (payload.empty() && repeats_pending_ == 0) return std::nullopt;

  TextPacket packet;
  packet.timestamp = timestamp_base_ + static_cast<uint32_t>(now.as_millis());
  packet.ssrc = ssrc_;
  packet.sequence = sequence_;
  packet.marker = !last_packet_ || now - *last_packet_ >= settings_.interval * 2;
  if (!settings_.redundancy) {
    packet.payload_type = settings_.t140_payload_type;
    packet.payload = payload;
  } else {
    packet.payload_type = settings_.red_payload_type;
    std::vector<RedBlock> blocks;
    for (const Sent& sent : history_) {
      const uint32_t offset = packet.timestamp - sent.timestamp;
      if (offset > kMaxRedTimestampOffset) continue;
      blocks.push_back(RedBlock{settings_.t140_payload_type, static_cast<uint16_t>(offset), sent.bytes});
    }
    // Every block is within 1023 bytes and 16383 ms and both types within 127.
    if (!write_red_payload(blocks, settings_.t140_payload_type, payload, packet.payload))
      throw std::logic_error("text redundancy block out of range");
  }

  ++sequence_;
  last_packet_ = now;
  if (!payload.empty())
    repeats_pending_ = settings_.redundancy ? settings_.generations : 0;
  else if (repeats_pending_ > 0)
    --repeats_pending_;
  if (settings_.redundancy) {
    history_.push_back(Sent{std::move(payload), packet.timestamp});
    while (history_.size() > settings_.generations) history_.pop_front();
  }
  return packet;
}

Bytes TextStream::write_packet(const TextPacket& packet) {
  RtpPacket rtp;
  rtp.payload = packet.payload;
  rtp.timestamp = packet.timestamp;
  rtp.ssrc = packet.ssrc;
  rtp.sequence = packet.sequence;
  rtp.payload_type = packet.payload_type;
  rtp.marker = packet.marker;
  Bytes out(rtp_packet_length(rtp));
  // The settings checks keep the payload type within 127.
  if (!write_rtp_packet(rtp, out)) throw std::logic_error("text packet could not be written");
  return out;
}

std::optional<Duration> TextStream::next_deadline() const {
  if (queue_.empty() && repeats_pending_ == 0) return std::nullopt;
  if (!last_send_) return Duration::zero();
  return *last_send_ + settings_.interval;
}

}  // namespace tovrek::rtp
