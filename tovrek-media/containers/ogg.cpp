#include "tovrek-media/containers/ogg.hpp"

#include <array>

namespace tovrek::media {
namespace {

constexpr size_t kMaxLacing = 255;
constexpr size_t kMaxBody = 255 * 255;

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[i] = r;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t ogg_crc32(ByteSpan bytes) {
  uint32_t crc = 0;
  for (uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

std::string to_string(const OggError& e) { return e.io ? *e.io : "the Ogg stream has already ended"; }

OggError ogg_stream_ended_error(std::optional<std::string> io) { return OggError{std::move(io)}; }

OggStream::OggStream(uint32_t serial) : serial_(serial) {
  lacing_.reserve(kMaxLacing);
  body_.reserve(kMaxBody);
  page_.reserve(27 + kMaxLacing + kMaxBody);
}

Result<void, OggError> OggStream::write_page(bool last, const PageSink& sink) {
  page_.clear();
  page_.resize(27);
  uint8_t* h = page_.data();
  h[0] = 'O', h[1] = 'g', h[2] = 'g', h[3] = 'S';
  h[4] = 0;
  h[5] = static_cast<uint8_t>((continued_ ? 0x01 : 0) | (!started_ ? 0x02 : 0) | (last ? 0x04 : 0));
  auto g = static_cast<uint64_t>(granule_);
  put_le32(h + 6, static_cast<uint32_t>(g));
  put_le32(h + 10, static_cast<uint32_t>(g >> 32));
  put_le32(h + 14, serial_);
  put_le32(h + 18, sequence_);
  h[26] = static_cast<uint8_t>(lacing_.size());
  page_.insert(page_.end(), lacing_.begin(), lacing_.end());
  page_.insert(page_.end(), body_.begin(), body_.end());
  put_le32(page_.data() + 22, ogg_crc32(page_));
  if (auto failure = sink(page_)) return make_unexpected(OggError{std::move(failure)});
  continued_ = !lacing_.empty() && lacing_.back() == 255;
  started_ = true;
  ++sequence_;
  granule_ = -1;
  lacing_.clear();
  body_.clear();
  if (last) ended_ = true;
  return {};
}

Result<void, OggError> OggStream::write_packet(ByteSpan packet, int64_t granule, const PageSink& sink) {
  if (ended_) return make_unexpected(ogg_stream_ended_error());
  size_t full = packet.size() / 255;
  size_t offset = 0;
  for (size_t i = 0; i <= full; ++i) {
    if (lacing_.size() == kMaxLacing)
      if (auto r = write_page(false, sink); !r) return r;
    uint8_t value = i < full ? 255 : static_cast<uint8_t>(packet.size() % 255);
    lacing_.push_back(value);
    body_.insert(body_.end(), packet.begin() + offset, packet.begin() + offset + value);
    offset += value;
  }
  granule_ = granule;
  return {};
}

Result<void, OggError> OggStream::flush_page(bool last, const PageSink& sink) {
  if (ended_) return make_unexpected(ogg_stream_ended_error());
  if (lacing_.empty() && !last) return {};
  return write_page(last, sink);
}

}  // namespace tovrek::media
