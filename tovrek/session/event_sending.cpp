#include "tovrek/session/event_sending.hpp"

#include <algorithm>

#include "tovrek-base/saturating.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/packet_scratch.hpp"

namespace tovrek::session {
namespace {

constexpr uint32_t kMaxField = 0xFFFF;
constexpr uint8_t kEndRepeats = 2;
constexpr uint8_t kVolume = 10;

void count_packet(MediaSession& s) {
  if (s.counters.packets_sent != UINT64_MAX) ++s.counters.packets_sent;
  s.counters.octets_sent = s.counters.octets_sent > UINT64_MAX - 4 ? UINT64_MAX : s.counters.octets_sent + 4;
}

// Covers `step` more of the event. A segment that would pass the 16-bit
// duration field ends where the last packet left it and the next one starts
// there, so a long digit keeps growing on the wire instead of freezing.
void cover(EventSender& e, uint32_t step) {
  const uint32_t before = e.elapsed;
  e.elapsed = saturating_add<uint32_t>(e.elapsed, step);
  if (e.elapsed - e.segment > kMaxField) e.segment = before;
}

// The packet of what the sender has covered so far: its length, or none
// while the stream awaits its SRTP keys.
Result<std::optional<size_t>, MediaError> write_event(MediaSession& s, bool end, bool marker) {
  const EventSender& e = s.dialling.sender;
  rtp::EventPacket packet;
  packet.timestamp = e.start + e.segment;
  packet.duration = static_cast<uint16_t>(std::min(e.elapsed - e.segment, kMaxField));
  packet.event = e.event;
  packet.volume = e.volume;
  packet.end = end;
  packet.marker = marker;
  const std::span<uint8_t> out = packet_scratch().rtp;
  auto written = s.rtp.write_event_packet(packet, *s.negotiated.telephone_event_remote, out);
  if (!written) {
    if (written.error().kind == rtp::RtpWriteError::Kind::NotKeyed) return std::nullopt;
    return make_unexpected(MediaError::packet_too_long(4, out.size()));
  }
  count_packet(s);
  return *written;
}

}  // namespace

void reset_event_sender(MediaSession& s) {
  EventSender& e = s.dialling.sender;
  e.active = e.ending = false;
  e.repeats_left = 0;
  e.pause_left = 0;
}

Result<std::optional<size_t>, MediaError> send_telephone_event(MediaSession& s) {
  if (!s.negotiated.telephone_event_remote) {
    s.dialling.queued.clear();
    reset_event_sender(s);
    return std::nullopt;
  }
  EventSender& e = s.dialling.sender;
  const EventSender before = e;
  const uint32_t f = s.frame_ticks;
  bool end = false;
  bool marker = false;
  bool repeat = false;
  if (e.active && e.ending && e.repeats_left == 0) {
    e.active = e.ending = false;
    e.pause_left = e.pause;
  }
  if (!e.active) {
    if (e.pause_left > 0) {
      e.pause_left -= std::min(e.pause_left, f);
      return std::nullopt;
    }
    if (s.dialling.queued.empty()) return std::nullopt;
    const QueuedDigit& next = s.dialling.queued.front();
    e.active = true;
    e.event = next.event;
    e.duration = next.duration;
    e.volume = kVolume;
    e.start = s.rtp.send_state().timestamp;
    e.elapsed = e.segment = 0;
    cover(e, std::min(f, next.duration));
    end = next.duration <= f;
    marker = true;
  } else if (e.ending) {
    end = repeat = true;
  } else {
    const uint32_t remaining = e.duration > e.elapsed ? e.duration - e.elapsed : 0;
    cover(e, std::min(remaining, f));
    end = remaining <= f;
  }

  auto written = write_event(s, end, marker);
  if (!written || !*written) {
    // Without keys the digits wait and the frame goes as audio.
    e = before;
    if (!written) return make_unexpected(written.error());
    return std::nullopt;
  }
  if (marker) s.dialling.queued.pop_front();
  if (repeat) {
    --e.repeats_left;
    s.rtp.send_state().timestamp += f;
    s.rtp.set_marker_pending();
  } else if (end) {
    e.ending = true;
    e.repeats_left = kEndRepeats;
  }
  return *written;
}

}  // namespace tovrek::session
