#pragma once
// The whole media side of one call: codec state, the RTP/RTCP stream with its
// playout buffer and SRTP, the DTLS-SRTP endpoint, ICE, real-time text, the
// host's frame processor and the queue of media events. It lives in a shared
// object behind its own mutex; everything reaches it through MediaSession::lock.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-audio/linked_session.hpp"
#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/negotiate.hpp"
#include "tovrek-media/comfort_noise.hpp"
#include "tovrek-media/inband/activity.hpp"
#include "tovrek-rtp/rtcp/stream_rtcp.hpp"
#include "tovrek-rtp/stream/rtp_stream.hpp"
#include "tovrek-rtp/telephone_events.hpp"
#include "tovrek-rtp/text/text_state.hpp"
#include "tovrek/record/recorder.hpp"
#include "tovrek/session/app_rate_converter.hpp"
#include "tovrek/session/boxed_optional.hpp"
#include "tovrek/session/codec_state.hpp"
#include "tovrek/session/digit_ring.hpp"
#include "tovrek/session/dtls_flow.hpp"
#include "tovrek/session/dtls_sources.hpp"
#include "tovrek/session/event_queue.hpp"
#include "tovrek/session/far_end_history.hpp"
#include "tovrek/session/ice_setup.hpp"
#include "tovrek/session/playout_carry.hpp"
#include "tovrek/session/recording_copy.hpp"
#include "tovrek/session/session_deadlines.hpp"
#include "tovrek/session/signals.hpp"
#include "tovrek/session/split_mix.hpp"
#include "tovrek/session/statistics.hpp"
#include "tovrek/session/stream_encryption.hpp"
#include "tovrek/session/wall_clock.hpp"

namespace tovrek::session {

using core::sdp::NegotiatedStream;

// What became of one codec of the call's order.
struct CodecCandidate {
  enum class Outcome : uint8_t { Chosen, NotListed, Outranked };
  Codec codec = Codec::Pcmu;
  Outcome outcome = Outcome::NotListed;
  Codec outranked_by = Codec::Pcmu;  // Outranked: the chosen codec that beat it
  bool operator==(const CodecCandidate&) const = default;
};

// One RFC 4733 event waiting to be sent; durations in RTP timestamp units.
struct QueuedDigit {
  uint8_t event = 0;
  uint32_t duration = 0;
};

// The RFC 4733 event being sent. Timestamp units throughout.
struct EventSender {
  bool active = false;
  uint8_t event = 0;
  uint32_t duration = 0;    // of the event being sent
  uint32_t pause_left = 0;  // still to wait before the next one
  uint32_t pause = 0;       // between events
  bool ending = false;      // the end packet went out; repeats follow
  uint8_t repeats_left = 0;
  uint8_t volume = 10;
  uint32_t start = 0;    // the event's first timestamp
  uint32_t elapsed = 0;  // covered by the packets sent so far
  // An event longer than the 16-bit duration field goes as segments, each
  // with its own timestamp; this one starts `segment` units into the event.
  uint32_t segment = 0;
};

// The far end's loss figure last handed to the encoder, and the report it came from.
struct LossReport {
  uint32_t percent = 0;
  uint64_t marker = 0;  // the stream's count of report blocks then
};

class SharedMediaSession;

// A session's keying_kind before any keying was agreed for it.
inline constexpr uint8_t kKeyingKindNone = 0xff;

struct MediaSession {
  // DTLS-SRTP and what it agreed for the stream.
  struct Keying {
    std::optional<SocketAddress> dtls_peer;  // learnt from the first DTLS record, or ICE's pair
    std::optional<core::SrtpSuite> negotiated_suite;  // once keyed by DTLS
    uint8_t keying_kind = kKeyingKindNone;
    // Boxed: every deadline asks whether there is one, and few calls have one.
    // Last, beside the text state that follows.
    BoxedOptional<DtlsFlow> dtls;
    BoxedOptional<DtlsFlow> dtls_next;  // a renewed handshake, until it is keyed
    BoxedOptional<DtlsSources> dtls_sources;  // while a passive end without ICE finds its peer
  };
  // The stream's two ends on the network.
  struct Route {
    std::optional<SocketAddress> destination;    // where ICE or the host last pointed the stream
    std::optional<SocketAddress> local_address;  // the media socket's
  };
  // Real-time text, when the call carries it.
  struct Text {
    BoxedOptional<rtp::TextState> state;  // boxed, as the keying's flows
    std::optional<rtp::TextState::Params> params;  // what the text state was built from
    Bytes packet;                                  // the text packet last handed out
  };
  // RFC 4733 events sent from the keypad.
  struct Dialling {
    EventSender sender;  // ahead of the ring's digits: every frame reads it and the ring's count
    DigitRing<QueuedDigit> queued;  // waiting behind the one being sent
  };
  // Where the call's audio is copied to: the host's processor and the file recording.
  // Boxed, so every frame's three "is there one" tests read the line ICE's
  // kind ends in, and the codec's first bytes follow them.
  struct Taps {
    BoxedOptional<FarEndHistory> processor;
    BoxedOptional<RecordingCopy> recording_copy;
    std::unique_ptr<record::Recorder> recorder;  // the file recording, when one runs
  };
  // The moments the stall watchdog and RTCP count from.
  struct Timers {
    Instant started_at;
    Instant last_received_at;
    Instant watch_from;  // silence in DTX counts from here when it is later than the last packet
    std::optional<Duration> stall_after;  // none: no stall watchdog
    std::optional<Instant> last_rtcp_at;
    bool stalled = false;  // the watchdog fired and no packet came since
  };
  // What listens to the audio and the events in both directions.
  struct Detectors {
    media::FrameClassifier activity;       // the received audio
    media::FrameClassifier send_activity;  // the captured audio
    bool played_silent = false;            // the activity classifier's verdict on the frame last played
    std::optional<rtp::DtmfReceiver> dtmf_receiver;
  };
  // How the captured audio is sent.
  struct Sending {
    uint32_t opus_loss_percent = 5;    // the loss the Opus encoder expects
    std::optional<LossReport> loss_report;
    bool silence_suppression = false;
    bool holding = false;      // the call is held here
    bool held_frames = false;  // send the captured audio while held, not silence
  };
  // Counted for the statistics beyond what the stream counts.
  struct Counters {
    uint64_t packets_sent = 0;
    uint64_t octets_sent = 0;
    uint64_t fec_recovered = 0;
  };
  // Buffers reused from packet to packet, so the per-packet path allocates nothing.
  struct Buffers {
    std::vector<int16_t> frame_a;
    std::vector<int16_t> frame_b;
    Bytes out_datagram;   // the ICE datagram last handed out
    Bytes dtls_datagram;  // the DTLS datagram last handed out
    Bytes send_buffer;    // what the ICE path framed last
  };

  // What every frame reads and writes, ahead of the large parts so it shares
  // a few cache lines: a frame visits hundreds of sessions in turn and finds
  // little of each still cached.
  bool ended = false;
  uint32_t frame_ms = 0;     // the codec's frame length
  uint32_t frame_ticks = 0;  // the same in RTP timestamp units
  Timers timers;
  Sending sending;
  Counters counters;
  Detectors detectors;
  // Room for one encoded frame, as the codec and frame length need; the
  // frame and its packet are written in the thread's scratch.
  size_t frame_room = 0;
  // The event sender and the count of digits behind it fill the head's last line.
  Dialling dialling;
  // Then the small parts that the frames read, placed so that what a frame
  // with nothing to do reads takes few lines: the agreement's four, the last
  // of them shared with the keying's flows and the text state (the deadline
  // asks after both), and the signals' three.
  NegotiatedStream negotiated;  // what offer and answer agreed for the stream
  // Released in the reverse order; the parts with their own resources (DTLS,
  // the stream, ICE, the taps, the codec) keep the order they always had.
  // The text is independent of the stream, so where it is released does not matter.
  Keying keying;
  Text text_stream;
  Route route;     // read when a packet goes where the stream points, not every frame
  SplitMix64 rng;  // read now and then, by the RTCP timer
  Signals signals;  // in-band digits, the consent tone and the listening
  Buffers buffers;
  // Ahead of the stream, so the stream's lines keep their places.
  std::vector<CodecCandidate> codec_candidates;  // what became of each codec of the call's order
  Duration render_delay;  // the host's playout latency; here, so the stream's ends share lines with its neighbours
  rtp::RtpStream rtp;
  rtp::StreamRtcp rtcp;  // the stream's RTCP side and its feedback state
  SessionIce ice;
  Taps taps;
  CodecState codec;
  AppIo app_io;  // the rate the host's audio crosses at, and its converter; read with the codec's kind
  media::ComfortNoise comfort_noise;  // after the codec, whose kind and frame then share a line with app_io
  PlayoutCarry carry;  // what the far end's last packet holds beyond the frames played so far
  MediaEventQueue events;  // waiting for the host to take them
  std::optional<std::string> cname;
  // Dates sender and quality reports; none: reports count from the session's start.
  std::optional<ua::WallClock> wall_clock;

  MediaSession(rtp::RtpStream stream, CodecState codec_state, NegotiatedStream applied, SplitMix64 generator);

  // The guard of the session's mutex, with whether the mutex was poisoned (a
  // failure unwound while it was held); a poisoned guard is used all the same.
  class Guard;
  static Guard lock(SharedMediaSession& shared);

  StreamStatistics statistics(Instant now) const;
  // One entry, the audio stream.
  std::vector<StreamEncryption> encryption() const;

  // Application audio: the rate frames cross the host's boundary at.
  uint32_t app_rate() const;
  uint64_t app_frame_samples() const;
  Result<void, MediaError> set_app_rate(std::optional<uint32_t> rate);
  // The converter for this frame, built or rebuilt as the codec asks; none
  // when frames cross at the codec rate.
  AppRateConverter* app_converter();

  // Keypad tones in the audio; the number of digits queued.
  Result<size_t, MediaError> queue_dtmf(std::string_view digits, Duration duration);
  // Abandons every digit waiting or playing; an event stops without its end packet.
  void stop_dialling();

  // Real-time text: all of `text` queued or none of it; the next text packet
  // due at `now` (its bytes held in text_packet); whether a datagram was
  // taken as the call's text, what became due raised as TextReceived.
  Result<void, MediaError> send_text(std::string_view text);
  std::optional<audio::SessionPacket> poll_text(Instant now);
  bool receive_text(ByteSpan datagram, const SocketAddress& source, Instant now);

  // File recording of both directions. A session records into one file at a time.
  Result<void, MediaError> record_start(std::unique_ptr<record::RecordSink> sink,
                                        const record::RecordingOptions& options);
  Result<void, MediaError> record_stop();
  // How much has been recorded; none when nothing is.
  std::optional<Duration> recorded_ms() const;
  // Ends a recording that failed by itself and tells the host.
  void recording_stopped(MediaError outcome);
  // Builds the consent tone's players from the call's tone; nothing when it has none.
  void arm_consent_tone();

  // The host's frame processor: a new one replaces any attached (releasing
  // it) with an empty history. Detach and reset answer whether one was attached.
  void attach_processor(std::unique_ptr<FrameProcessor> processor);
  bool detach_processor();
  bool reset_processor();

  // The lite responder answers a check on component 1; the answer waits for
  // media_poll_transmit unless too many already do (then it is counted as
  // dropped), and a pair the far end newly nominated is remembered.
  void serve_lite_check(ByteSpan datagram, const SocketAddress& source);

  // The earliest moment anything of the session is due: RTCP, the stall
  // watchdog, DTLS, ICE or text; none when nothing is scheduled.
  std::optional<Instant> next_deadline() const;
  // Runs what is due at `now`: DTLS, ICE, text, then the stall watchdog.
  void poll_step(Instant now);

  // Starts loading the lines an export's frame and the deadline after it
  // read, so that a session gone cold since its last frame misses them all
  // at once rather than one after another. Changes nothing.
  void prefetch_frame_lines() const noexcept;
};

inline void MediaSession::prefetch_frame_lines() const noexcept {
  const auto line = [](const void* at) { __builtin_prefetch(at); };
  // Where an optional keeps its flag and a variant its index.
  const auto tail = [](const auto& part) { __builtin_prefetch(reinterpret_cast<const char*>(&part + 1) - 1); };
  // The head, as far as the count of digits waiting to be sent.
  const auto* const last = reinterpret_cast<const char*>(&dialling.queued);
  for (const auto* at = reinterpret_cast<const char*>(this); at <= last; at += 64) line(at);
  line(&negotiated.remote_address);
  line(&negotiated.local_payload_type);
  tail(negotiated.rtcp);
  line(&negotiated.direction);
  line(&keying.dtls);
  line(&signals.dialler.produced);
  line(&signals.suppression.analysis.samples);
  line(&signals.inband.codec_rate);
  line(&rtcp);
  tail(ice.value);  // and the taps
  tail(codec);      // and the host's rate
  // gcc takes a function that only prefetches for one without effects and
  // drops calls to it; an asm it may not remove keeps them.
  asm volatile("");
}

// Clears the tone players a running recording plays (sent and heard here).
void stop_consent_tone(MediaSession& session);

// The reference-counted object the engine, the registry and the audio engine share.
class SharedMediaSession final : public audio::LinkedMediaSession {
 public:
  explicit SharedMediaSession(MediaSession session) : session_(std::move(session)) {}
  ~SharedMediaSession() override;
  SharedMediaSession(const SharedMediaSession&) = delete;
  SharedMediaSession& operator=(const SharedMediaSession&) = delete;

  // From now on the session keeps its next deadline on `board` under
  // `call`, written each time its lock is released.
  void attach_deadlines(std::shared_ptr<SessionDeadlines> board, uint32_t call);

  // BasicLockable for the audio engine's link; a failure unwinding past a
  // held lock poisons the mutex.
  void lock() override;
  void unlock() override;
  // Never waits: false when another thread holds the lock.
  bool try_lock();
  bool poisoned() const { return poisoned_; }

  // With the lock held.
  MediaSession& session() { return session_; }
  const MediaSession& session() const { return session_; }

  bool closed() const override { return session_.ended; }
  audio::MediaCodec codec() const override { return to_media_codec(session_.codec.codec()); }
  uint64_t codec_frame_samples() const override { return session_.codec.frame_samples(); }
  Duration render_delay() const override { return session_.render_delay; }
  void set_render_delay(Duration delay) override { session_.render_delay = delay; }
  bool has_far_end_history() const override { return session_.taps.processor.has_value(); }
  void set_far_end_history_delay(uint64_t samples) override;
  void playout_pipeline(std::span<int16_t> buffer) override;
  Result<std::optional<audio::SessionPacket>, audio::CaptureEntryFailed> capture_entry(std::span<const int16_t> frame,
                                                                                       Instant now) override;

 private:
  friend class MediaSession::Guard;
  // With the lock held: the board learns a deadline that moved.
  void publish_deadline() noexcept;
  // What every lock and release reads sits by the mutex, ahead of the session.
  std::mutex mutex_;
  bool poisoned_ = false;
  int unwinding_at_lock_ = 0;  // failures already unwinding when the link locked
  std::shared_ptr<SessionDeadlines> deadlines_;
  uint32_t call_ = 0;
  std::optional<Instant> published_;
  MediaSession session_;
};

// The address a session is entered under: the same for every path that
// reaches it (the media exports, the audio engine's link, a DTMF send).
inline const void* reentry_key(const SharedMediaSession& session) {
  return static_cast<const audio::LinkedMediaSession*>(&session);
}

class MediaSession::Guard {
 public:
  explicit Guard(SharedMediaSession& shared);
  // For an owner that tells the guard, before letting it go, that its work
  // returned: the guard then poisons the mutex unless told, without asking
  // the runtime at both ends whether a failure is unwinding.
  struct OwnerTells {};
  Guard(SharedMediaSession& shared, OwnerTells);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  MediaSession& operator*() const { return shared_->session_; }
  MediaSession* operator->() const { return &shared_->session_; }
  bool was_poisoned() const { return was_poisoned_; }
  // With OwnerTells: the work under the guard returned.
  void returned() { returned_ = true; }

 private:
  static constexpr int kOwnerTells = -1;
  SharedMediaSession* shared_;
  int exceptions_;  // failures unwinding at the lock, or kOwnerTells
  bool was_poisoned_;
  bool returned_ = false;
};

}  // namespace tovrek::session
