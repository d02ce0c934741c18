#pragma once
// What the stack link needs of a call's shared media session: its mutex, and under it the
// closed flag, the codec and its frame length, the render delay and far-end history, the
// playout pipeline and the capture entry. The media session implements it.
#include <cstdint>
#include <optional>
#include <span>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"

namespace tovrek::audio {

// Codecs in the media layer's internal order.
enum class MediaCodec : uint8_t { Pcmu = 0, Pcma = 1, G722 = 2, G729 = 3, Opus = 4, L16Mono8000 = 5, L16Mono16000 = 6 };

// The codec's own sample rate.
uint32_t media_codec_rate(MediaCodec codec);

// One packet the send path produced; `payload` is valid while the session stays locked.
struct SessionPacket {
  ByteSpan payload;
  SocketAddress destination;
  uint8_t transport = 0;  // 0 UDP, 1 TCP, 2 TLS
};

// The send path lost the frame.
struct CaptureEntryFailed {};

class LinkedMediaSession {
 public:
  virtual ~LinkedMediaSession() = default;

  // The session's mutex (BasicLockable), blocking.
  virtual void lock() = 0;
  virtual void unlock() = 0;

  // Everything below is called with the mutex held.
  virtual bool closed() const = 0;
  virtual MediaCodec codec() const = 0;
  virtual uint64_t codec_frame_samples() const = 0;
  virtual Duration render_delay() const = 0;
  virtual void set_render_delay(Duration delay) = 0;
  // The far-end history of the echo path exists only while the host's frame processor is attached.
  virtual bool has_far_end_history() const = 0;
  virtual void set_far_end_history_delay(uint64_t samples) = 0;
  // One codec frame of received audio into `buffer`.
  virtual void playout_pipeline(std::span<int16_t> buffer) = 0;
  // The send path for one frame at the codec rate.
  virtual Result<std::optional<SessionPacket>, CaptureEntryFailed> capture_entry(std::span<const int16_t> frame,
                                                                                  Instant now) = 0;
};

}  // namespace tovrek::audio
