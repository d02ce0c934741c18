#include "tovrek-media/containers/opus_headers.hpp"

#include <cstring>

namespace tovrek::media {
namespace {

void append_le32(std::vector<uint8_t>& out, uint64_t v) {
  uint32_t c = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(c >> (8 * i)));
}

}  // namespace

std::array<uint8_t, 19> opus_head_packet(uint32_t input_rate, uint16_t preskip, uint8_t channel_code) {
  std::array<uint8_t, 19> p{};
  std::memcpy(p.data(), "OpusHead", 8);
  p[8] = 1;
  p[9] = static_cast<uint8_t>(channel_code + 1);
  p[10] = static_cast<uint8_t>(preskip);
  p[11] = static_cast<uint8_t>(preskip >> 8);
  for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<uint8_t>(input_rate >> (8 * i));
  return p;  // output gain 0, mapping family 0
}

std::vector<uint8_t> opus_tags_packet(std::span<const std::string_view> comments) {
  constexpr std::string_view kVendor = "tovrek";
  std::vector<uint8_t> out;
  out.insert(out.end(), {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'});
  append_le32(out, kVendor.size());
  out.insert(out.end(), kVendor.begin(), kVendor.end());
  append_le32(out, comments.size());
  for (auto c : comments) {
    append_le32(out, c.size());
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

}  // namespace tovrek::media
