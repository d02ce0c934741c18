#pragma once
// The two header packets of an Ogg Opus stream.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tovrek::media {

// channel_code: 0 one channel, 1 two. `preskip` is in samples at 48000 Hz.
std::array<uint8_t, 19> opus_head_packet(uint32_t input_rate, uint16_t preskip, uint8_t channel_code);
// Vendor "tovrek" and the given comments ("KEY=value").
std::vector<uint8_t> opus_tags_packet(std::span<const std::string_view> comments = {});

}  // namespace tovrek::media
