/*
 * Takes one captured frame at the codec rate through to an RTP packet. capture_entry checks that
 * the path is ready, runs capture_pipeline and passes a written packet to send_captured. The
 * pipeline applies the host's processor, hold silence and tones before it records, so that the
 * recording gets the frame as it goes on to the encoder. The packet's bytes stay in
 * packet_scratch() and only their length is returned, so sending has to follow before the scratch
 * is used again.
 */
#include "tovrek/session/capture_pipeline.hpp"

#include <algorithm>
#include <utility>

#include "tovrek-media/mixing.hpp"
#include "tovrek/session/event_sending.hpp"
#include "tovrek/session/frame_encoder.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/packet_scratch.hpp"
#include "tovrek/session/pipeline_taps.hpp"

namespace tovrek::session {
namespace {

using Samples = std::span<const int16_t>;

// The host's processor stays out of the session while the frame is worked
// on, and goes back however it ends. A call without one moves nothing.
struct Borrowed {
  explicit Borrowed(MediaSession& s) : session(s) {
    if (s.taps.processor) take();
  }
  ~Borrowed() {
    if (processor || session.taps.processor) give_back();
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  // Kept out of line so that a call without a processor pays only for the test.
  [[gnu::cold, gnu::noinline]] void take() {
    processor = std::move(session.taps.processor);
    session.taps.processor.reset();
  }
  [[gnu::cold, gnu::noinline]] void give_back() { session.taps.processor = std::move(processor); }

  MediaSession& session;
  BoxedOptional<FarEndHistory> processor;
};

// The buffer grows but does not shrink, and its old samples stay in place, so callers must fill
// the whole span. Growth may also move the storage and invalidate spans taken earlier.
std::span<int16_t> grown(std::vector<int16_t>& buffer, size_t n) {
  if (buffer.size() < n) buffer.resize(n, 0);
  return std::span<int16_t>(buffer).first(n);
}

// The far-end frame ends `delay` samples before the newest sample played.
void cut_far_end(FarEndHistory& h, std::span<int16_t> far) {
  const size_t n = far.size();
  const size_t length = h.ring.size();
  const uint64_t delay = h.delay_samples;
  for (size_t i = 0; i < n; ++i) {
    // With 160 samples and a delay of 80, the first lies 80 + 160 = 240 samples back and the last
    // 81. In a ring of 480 whose write index is 100, 240 back is (100 + 480 - 240) % 480 = 340.
    const uint64_t back = delay + (n - i);
    // Anything further back than has been played reads as silence. The length test also keeps the
    // modulo below from dividing by zero.
    if (length == 0 || back > h.fill) {
      far[i] = 0;
      continue;
    }
    far[i] = h.ring[(h.write + length - static_cast<size_t>(back % length)) % length];
  }
}

[[gnu::cold, gnu::noinline]] Samples run_processor(FarEndHistory& h, Samples frame) {
  // A frame longer than near_input is cut to fit, which is why the pipeline takes its sample count
  // again from the result.
  const size_t n = std::min(frame.size(), h.near_input.size());
  std::span<int16_t> near = std::span<int16_t>(h.near_input).first(n);
  std::copy_n(frame.begin(), n, near.begin());
  if (h.output.size() < n) h.output.resize(n, 0);
  std::span<int16_t> far = std::span<int16_t>(h.output).first(n);
  cut_far_end(h, far);
  h.processor->process(near, far);
  // The result points into near_input, which Borrowed holds until capture_pipeline returns.
  return near;
}

// Comparing against the room that is left keeps the test itself from wrapping.
void saturating_count(uint64_t& counter, uint64_t by) { counter = counter > UINT64_MAX - by ? UINT64_MAX : counter + by; }

// The frame as silence, in one of the session's buffers.
[[gnu::cold, gnu::noinline]] Samples silence(std::vector<int16_t>& buffer, size_t n) {
  std::span<int16_t> zeros = grown(buffer, n);
  std::fill(zeros.begin(), zeros.end(), 0);
  return zeros;
}

// Keypad tones written over a copy of the frame, then the consent tone mixed in.
[[gnu::cold, gnu::noinline]] Samples play_tones(MediaSession& s, bool keypad, Samples frame) {
  const size_t n = frame.size();
  std::span<int16_t> work = grown(s.buffers.frame_a, n);
  // A frame that already lies in frame_a is changed in place.
  if (work.data() != frame.data()) std::copy(frame.begin(), frame.end(), work.begin());
  if (keypad) play_keypad_tones(s.signals, codec_info(s.codec.codec()).sample_rate, work);
  if (s.signals.send_tone) {
    std::span<int16_t> tone = grown(s.signals.tone_scratch, n);
    s.signals.send_tone->next_block(tone);
    media::mix_into_saturating(work, tone);
  }
  return work;
}

// The header as written; the payload before SRTP, which the copy protects with its own keys.
[[gnu::cold, gnu::noinline]] void copy_sent(MediaSession& s, ByteSpan payload, size_t written) {
  // Parsing the finished packet gives the copy the same sequence number and timestamp as the sent
  // one. If the parse fails, the copy just misses this packet.
  if (auto header = rtp::parse_rtp_header(ByteSpan(packet_scratch().rtp.data(), written))) {
    header->payload = payload;
    recording_copy_forward(*s.taps.recording_copy, 0, *header);
  }
}

// Nothing sent still moves the clock on, and the next packet starts a talk spurt.
CaptureOutcome no_packet(MediaSession& s, uint32_t units) {
  // The sequence number is left alone, so the receiver sees time pass without taking it for a lost
  // packet. The addition wraps at 32 bits, as RTP timestamps do.
  s.rtp.send_state().timestamp += units;
  s.rtp.set_marker_pending();
  return CaptureOutcome{};
}

}  // namespace

Result<CaptureOutcome, MediaError> capture_pipeline(MediaSession& s, Samples samples, size_t count, Instant now) {
  Borrowed held(s);
  size_t n = std::min(count, samples.size());
  Samples frame = samples.first(n);
  const uint32_t f = s.frame_ticks;

  // Ties the time since the start to the timestamp of this frame, so it must come before any step
  // below that advances the timestamp.
  s.rtp.set_timestamp_anchor(Instant{} + (now - s.timers.started_at), s.rtp.send_state().timestamp);

  if (held.processor) {
    frame = run_processor(*held.processor, frame);
    n = frame.size();
  }
  // Silencing follows the processor, which therefore still gets the near-end frames while the call
  // is on hold.
  if (s.sending.holding && !s.sending.held_frames) frame = silence(s.buffers.frame_b, n);

  // Keypad tones wait while telephone events carry digits.
  const bool events = s.negotiated.telephone_event_remote.has_value();
  const bool event_busy = s.dialling.sender.active || !s.dialling.queued.empty();
  const bool keypad = (!events || !event_busy) && keypad_tone_due(s.signals);
  if (keypad || s.signals.send_tone) frame = play_tones(s, keypad, frame);

  // Recording comes before the direction test, so frames that are not sent still take up their
  // time, as silence. That silence uses frame_b because a SendOnly frame with tones lies in
  // frame_a and is still to be encoded.
  if (s.negotiated.direction == Direction::SendRecv)
    record_sent(s, frame);
  else
    record_sent(s, silence(s.buffers.frame_b, n));
  if (s.negotiated.direction == Direction::RecvOnly || s.negotiated.direction == Direction::Inactive)
    return no_packet(s, f);

  // A telephone event packet takes the place of this frame's audio, which is then not encoded.
  auto event = send_telephone_event(s);
  if (!event) return make_unexpected(event.error());
  if (*event) return CaptureOutcome{CaptureOutcome::Kind::Packet, **event};

  // While a tone plays the frame goes out whatever the detector would say, and the detector is not
  // run on it.
  if (s.sending.silence_suppression && !keypad && !s.signals.send_tone &&
      s.detectors.send_activity.classify_frame(frame))
    return no_packet(s, f);

  PacketScratch& scratch = packet_scratch();
  const std::span<uint8_t> room = std::span<uint8_t>(scratch.frame).first(s.frame_room);
  auto encoded = encode_frame(s.codec, frame, room);
  if (!encoded) return make_unexpected(encoded.error());
  if (encoded->length == 0) return no_packet(s, f);
  // At least 1, because it is the divisor below.
  const uint64_t frame_samples = std::max<uint64_t>(s.codec.frame_samples(), 1);
  // Converts samples to RTP ticks, which differ for G.722: with 320 samples and 160 ticks a frame,
  // 160 skipped samples are 160 x 160 / 320 = 80 ticks.
  const auto skipped = static_cast<uint32_t>(encoded->skipped * f / frame_samples);
  if (skipped != 0) {
    s.rtp.send_state().timestamp += skipped;
    s.rtp.set_marker_pending();
  }
  const ByteSpan payload(room.data(), encoded->length);
  // The packet gets the ticks left after the skip, 160 - 80 = 80, so the frame still accounts for
  // 160. The min keeps the subtraction from wrapping below zero.
  auto written = s.rtp.write_media_packet(payload, f - std::min(skipped, f), scratch.rtp);
  if (!written) {
    // Before the keys arrive the frame is dropped and the clock waits.
    if (written.error().kind == rtp::RtpWriteError::Kind::NotKeyed) return CaptureOutcome{};
    return make_unexpected(MediaError::packet_too_long(encoded->length, scratch.rtp.size()));
  }
  // Counted once the packet is written, before it is sent; the octets are the encoded payload
  // without the RTP header.
  saturating_count(s.counters.packets_sent, 1);
  saturating_count(s.counters.octets_sent, encoded->length);
  if (s.taps.recording_copy) copy_sent(s, payload, *written);
  return CaptureOutcome{CaptureOutcome::Kind::Packet, *written};
}

// Full ICE is ready once component 1, which carries RTP, has a selected pair. Lite needs that
// component and a destination on the route. Without ICE there is nothing to wait for.
bool capture_path_ready(const MediaSession& s) {
  return std::visit(
      [&](const auto& ice) {
        using I = std::decay_t<decltype(ice)>;
        if constexpr (std::is_same_v<I, SessionIce::Full>)
          return ice.agent && ice.agent->selected_pair(ice.stream, 1).has_value();
        else if constexpr (std::is_same_v<I, SessionIce::Lite>)
          return ice.responder && ice.responder->component(1).has_value() && s.route.destination.has_value();
        else
          return true;
      },
      s.ice.value);
}

// Along the call's current path; without ICE to where the stream sends.
std::optional<audio::SessionPacket> send_captured(MediaSession& s, size_t length, Instant now) {
  const SocketAddress remote = s.rtp.remote_rtp().value_or(s.rtp.remote());
  return send_packet(s, PacketKind::Rtp, length, remote, now);
}

Result<std::optional<audio::SessionPacket>, MediaError> capture_entry(MediaSession& s, Samples samples, Instant now) {
  // A frame that comes too early is dropped before the pipeline, so the timestamp, the recording
  // and any queued digits stay where they are.
  if (!capture_path_ready(s)) return std::nullopt;
  auto outcome = capture_pipeline(s, samples, samples.size(), now);
  if (!outcome) return make_unexpected(outcome.error());
  if (outcome->kind == CaptureOutcome::Kind::Nothing) return std::nullopt;
  return send_captured(s, outcome->length, now);
}

}  // namespace tovrek::session
