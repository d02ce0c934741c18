#include "tovrek-rtp/text/text_receiver.hpp"

#include <vector>

namespace tovrek::rtp {

namespace {

// The extended sequence line starts well above zero so that blocks carried
// as redundancy before the first packet never fall below it.
constexpr uint64_t kLineOrigin = uint64_t{1} << 32;
constexpr int64_t kResyncDistance = 1024;

struct Block {
  uint64_t back = 0;  // how many sequence numbers before the packet's
  ByteSpan data;
};

}  // namespace

std::string to_string(TextReceiveOutcome outcome) {
  switch (outcome) {
    case TextReceiveOutcome::MalformedRedundancy: return "malformed redundancy header";
    case TextReceiveOutcome::NewData: return "new data taken";
    case TextReceiveOutcome::NothingNew: return "nothing new";
    case TextReceiveOutcome::NotText: return "payload type not for text";
  }
  return "unknown text receive outcome";
}

TextReceiveOutcome TextReceiver::receive(const RtpHeader& packet, Duration now) {
  std::vector<Block> blocks;
  const ByteSpan payload = packet.payload;
  if (packet.payload_type == config_.t140_payload_type) {
    blocks.push_back(Block{0, payload});
  } else if (config_.redundancy && packet.payload_type == config_.red_payload_type) {
    struct Header {
      uint8_t payload_type;
      size_t length;
    };
    std::vector<Header> headers;
    size_t at = 0;
    uint8_t primary_type = 0;
    for (;;) {
      if (at >= payload.size()) return TextReceiveOutcome::MalformedRedundancy;
      const uint8_t b = payload[at];
      if ((b & 0x80) == 0) {
        primary_type = b;
        ++at;
        break;
      }
      if (payload.size() - at < 4) return TextReceiveOutcome::MalformedRedundancy;
      headers.push_back(Header{static_cast<uint8_t>(b & 0x7F),
                               static_cast<size_t>((payload[at + 2] & 0x03) << 8 | payload[at + 3])});
      at += 4;
    }
    const size_t n = headers.size();
    for (size_t i = 0; i < n; ++i) {
      const size_t length = std::min(headers[i].length, payload.size() - at);
      if (headers[i].payload_type == config_.t140_payload_type)
        blocks.push_back(Block{n - i, payload.subspan(at, length)});
      at += length;
    }
    if (primary_type == config_.t140_payload_type) blocks.push_back(Block{0, payload.subspan(at)});
  } else {
    return TextReceiveOutcome::NotText;
  }

  uint64_t earliest_back = 0;
  for (const Block& b : blocks) earliest_back = std::max(earliest_back, b.back);

  uint64_t sequence = 0;
  if (!started_) {
    started_ = true;
    sequence = kLineOrigin + packet.sequence;
    next_sequence_ = sequence - earliest_back;
  } else {
    const auto distance = static_cast<int16_t>(static_cast<uint16_t>(packet.sequence - static_cast<uint16_t>(next_sequence_)));
    sequence = next_sequence_ + static_cast<uint64_t>(static_cast<int64_t>(distance));
    if (distance > kResyncDistance || distance < -kResyncDistance) {
      // Too far to be the same run of packets: give what is held, mark the
      // break once and begin again at this packet.
      deliver();
      while (!pending_.empty()) skip_gap();
      push(kTextLost);
      interpreter_.clear();
      next_sequence_ = sequence - earliest_back;
    }
  }

  bool stored = false;
  for (const Block& b : blocks) {
    const uint64_t at = sequence - b.back;
    if (at < next_sequence_) continue;
    Held& held = pending_[at];
    held.bytes.assign(b.data.begin(), b.data.end());
    held.arrival = now;
    stored = true;
  }
  deliver();
  while (pending_.size() > config_.pending_limit) skip_gap();
  return stored ? TextReceiveOutcome::NewData : TextReceiveOutcome::NothingNew;
}

void TextReceiver::deliver() {
  for (auto it = pending_.find(next_sequence_); it != pending_.end(); it = pending_.find(next_sequence_)) {
    for (uint8_t byte : it->second.bytes) interpreter_.feed(byte, [this](char32_t c) { push(c); });
    pending_.erase(it);
    ++next_sequence_;
  }
}

void TextReceiver::skip_gap() {
  if (pending_.empty()) return;
  const uint64_t lowest = pending_.begin()->first;
  if (lowest > next_sequence_) {
    for (uint64_t missing = lowest - next_sequence_; missing > 0; --missing)
      if (!push(kTextLost)) break;
    interpreter_.clear_partial();
  }
  next_sequence_ = lowest;
  deliver();
}

bool TextReceiver::push(char32_t c) {
  if (loss_pending_ || chars_.size() >= config_.char_limit) {
    loss_pending_ = true;
    return false;
  }
  chars_.push_back(c);
  return true;
}

std::optional<Duration> TextReceiver::next_deadline() const {
  std::optional<Duration> earliest;
  for (const auto& [sequence, held] : pending_)
    if (!earliest || held.arrival < *earliest) earliest = held.arrival;
  if (!earliest) return std::nullopt;
  return *earliest + config_.gap_wait;
}

void TextReceiver::expire(Duration now) {
  for (auto deadline = next_deadline(); deadline && *deadline <= now; deadline = next_deadline()) skip_gap();
}

std::optional<char32_t> TextReceiver::poll_char() {
  if (!chars_.empty()) {
    const char32_t c = chars_.front();
    chars_.pop_front();
    return c;
  }
  if (loss_pending_) {
    loss_pending_ = false;
    return kTextLost;
  }
  return std::nullopt;
}

}  // namespace tovrek::rtp
