#pragma once
// Where a frame writes its encoded audio and the packet it hands out. One set
// per thread rather than per session: a host's loop visits hundreds of calls
// in turn, and a session's own buffers would be cold at each of its frames,
// every line written a miss, where these stay cached. Whoever takes a packet
// copies it out before its thread enters another frame: the exports, the
// audio engine, the local conference and the farewells all do.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovrek::session {

inline constexpr size_t kPacketScratchBytes = 1500;
// The largest encoded frame a session is set up with.
inline constexpr size_t kMaxFramePayload = 1275;

struct PacketScratch {
  std::array<uint8_t, kPacketScratchBytes> rtp{};
  std::array<uint8_t, kPacketScratchBytes> rtcp{};
  std::array<uint8_t, kMaxFramePayload> frame{};
};

// This thread's scratch.
PacketScratch& packet_scratch() noexcept;

}  // namespace tovrek::session
