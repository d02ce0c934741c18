#pragma once
// The audio of a packet longer than the frame the receive pipeline plays:
// a far end may send up to 200 ms a packet (120 ms of Opus). The frame
// takes its first samples; the rest waits here for the frames after it, so
// every received sample is played in order at the call's frame pace.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrek/session/playout_pipeline.hpp"

namespace tovrek::session {

class PlayoutCarry {
 public:
  // Nothing waits: the frame pulls from the playout buffer.
  bool empty() const { return left_ == 0; }
  PlayedFrame kind() const { return kind_; }

  // Room for `samples` decoded samples, grown to the longest packet seen and
  // kept, so a steady call allocates nothing per packet.
  std::span<int16_t> room(size_t samples) {
    left_ = 0;
    if (samples_.size() < samples) samples_.resize(samples);
    return std::span<int16_t>(samples_).first(samples);
  }
  // `decoded` samples were written into the room: the frame's share goes to
  // `out` (zeros after a short packet) and the rest waits as `kind`.
  void hold(size_t decoded, std::span<int16_t> out, PlayedFrame kind) {
    const size_t now = std::min(decoded, out.size());
    std::copy_n(samples_.begin(), now, out.begin());
    std::fill(out.begin() + static_cast<ptrdiff_t>(now), out.end(), int16_t{0});
    at_ = static_cast<uint32_t>(now);
    left_ = static_cast<uint32_t>(decoded - now);
    kind_ = kind;
  }
  // Plays what waits into the start of `out`; the samples written.
  size_t take(std::span<int16_t> out) {
    const size_t now = std::min<size_t>(left_, out.size());
    std::copy_n(samples_.begin() + at_, now, out.begin());
    at_ += static_cast<uint32_t>(now);
    left_ -= static_cast<uint32_t>(now);
    return now;
  }
  // A new codec or frame: audio of the old one is not played.
  void clear() { left_ = 0; }

 private:
  std::vector<int16_t> samples_;
  uint32_t at_ = 0;
  uint32_t left_ = 0;
  PlayedFrame kind_ = PlayedFrame::Decoded;
};

}  // namespace tovrek::session
