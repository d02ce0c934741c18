/*
 * Declares a conference of member calls and, if there is one, a local end, along with the events
 * and packets it hands out. The owner builds one through the static factories, adds calls, then
 * drives it with tick and empties the two queues through pop_event and pop_transmit. Failures come
 * back as Result values. The members, the mixer and the running recorder are plain state of the
 * object, with no lock of its own.
 */
#pragma once
// A conference mixed here: every 20 ms tick pulls each member call's decoded
// audio from its receive path, mixes it with this end's microphone, sends each
// member the mix without its own voice through its send path, hands this end
// its mix and can record the whole of it. Members are held weakly: a
// conference never keeps a call alive.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-audio/gain_meter.hpp"
#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-crypto/entropy.hpp"
#include "tovrek-media/nway/mixer.hpp"
#include "tovrek/record/recorder.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::local_conference {

inline constexpr size_t kConferenceEvents = 256;
inline constexpr size_t kConferencePackets = 1024;

enum class MemberKind : uint8_t { Local, Call };
// The numbers are written out, so reordering the names does not change the stored values.
enum class Departure : uint8_t { Removed = 0, CallEnded = 1, Unmixable = 2 };
enum class MixDirection : uint8_t { Input, Output };

struct LocalConferenceEvent {
  struct Joined {
    MemberKind kind;
    uint32_t call = 0;
    bool operator==(const Joined&) const = default;
  };
  struct Left {
    MemberKind kind;
    uint32_t call = 0;
    Departure departure;
    bool operator==(const Left&) const = default;
  };
  struct TalkersChanged {
    bool operator==(const TalkersChanged&) const = default;
  };
  struct RecordingFailed {
    session::MediaError error;
    bool operator==(const RecordingFailed&) const = default;
  };
  // A default-made event holds the first alternative, a Joined for Local with call 0, so it looks
  // like a real one. Another alternative needs its own operator== for events to stay comparable.
  std::variant<Joined, Left, TalkersChanged, RecordingFailed> value;
  bool operator==(const LocalConferenceEvent&) const = default;
};

struct ConferencePacket {
  Bytes bytes;
  SocketAddress destination;
  uint32_t call = 0;
  uint8_t transport = 0;
};

struct ConferenceMember {
  std::vector<int16_t> frame;
  // Must be locked at each use; once the call is gone the lock gives a null pointer.
  std::weak_ptr<session::SharedMediaSession> session;
  media::SourceName source;
  uint64_t frame_samples = 0;
  // A 20 ms tick makes 160 samples due at 8000 Hz and 960 at 48000 Hz, so the debt must be counted
  // at this member's own rate.
  uint64_t owed = 0;  // samples due at the call's rate and not yet pulled
  std::unique_ptr<audio::MeterTap> hook;
  uint32_t call = 0;
  uint32_t rate = 0;
};

using Talker = std::pair<MemberKind, uint32_t>;

class LocalConference {
 public:
  // Draws the recording serials' seed from the stack's media generator.
  static Result<LocalConference, session::MediaError> create(crypto::Entropy& media_entropy, bool local,
                                                             uint32_t sample_rate, uint64_t max_members);
  static Result<LocalConference, session::MediaError> make(bool local, uint32_t sample_rate, uint64_t max_members,
                                                           uint64_t seed);
  ~LocalConference();
  // Spelled out because the declared destructor suppresses the implicit moves; declaring them also
  // rules out copies. A move copies the plain numbers, so the object moved from still reports its
  // old counters and local rate.
  LocalConference(LocalConference&&) = default;
  LocalConference& operator=(LocalConference&&) = default;

  Result<void, session::MediaError> add(uint32_t call, std::weak_ptr<session::SharedMediaSession> session);
  Result<void, session::MediaError> set_member_hook(uint32_t call, std::unique_ptr<audio::MeterTap> hook);
  Result<void, session::MediaError> remove(uint32_t call);
  Result<void, session::MediaError> tick(std::span<const int16_t> microphone, Instant now);
  // This end's mix; the rest of the buffer zeroed.
  size_t pull_local(std::span<int16_t> buffer);

  std::optional<LocalConferenceEvent> pop_event();
  std::optional<ConferencePacket> pop_transmit();

  // In Q15 a gain of 1.0 is 32768, so 16384 halves the signal.
  Result<void, session::MediaError> set_gain(MemberKind kind, uint32_t call, MixDirection direction, uint32_t q15);
  Result<void, session::MediaError> set_muted(MemberKind kind, uint32_t call, MixDirection direction, bool muted);
  Result<bool, session::MediaError> member_talking(MemberKind kind, uint32_t call) const;
  Result<uint32_t, session::MediaError> member_gain(MemberKind kind, uint32_t call, MixDirection direction) const;
  Result<bool, session::MediaError> member_muted(MemberKind kind, uint32_t call, MixDirection direction) const;

  // A view into the member vector: adding or removing a member can leave it dangling, so take it
  // afresh after any such call.
  std::span<const ConferenceMember> members() const { return members_; }
  // 255 in local_rate_ stands for no local end, which is also its initial value, so no real rate
  // may be stored as 255.
  bool has_local() const { return local_rate_ != 255; }
  bool contains_call(uint32_t call) const;
  std::span<const Talker> talkers() const { return talkers_; }
  uint64_t events_dropped() const { return events_dropped_; }
  uint64_t packets_dropped() const { return packets_dropped_; }

  Result<void, session::MediaError> record_start(std::unique_ptr<record::RecordSink> sink,
                                                 const record::RecordingOptions& options);
  Result<void, session::MediaError> record_stop();
  std::optional<Duration> recorded_ms() const;

 private:
  // Private, so outside code has to go through the factories, which can report an error where a
  // constructor has no Result to return.
  LocalConference(media::NwayMixer mixer, uint64_t max_members, uint64_t seed);

  ConferenceMember* find_member(uint32_t call);
  const ConferenceMember* find_member(uint32_t call) const;
  Result<media::SourceName, session::MediaError> source_of(MemberKind kind, uint32_t call) const;
  void queue_event(LocalConferenceEvent event);
  void queue_packet(ConferencePacket packet);
  void leave(size_t index, Departure departure);
  bool re_add(ConferenceMember& member, uint32_t rate, uint64_t frame_samples);
  void pull_members(std::vector<uint8_t>& marks);
  void push_members(std::vector<uint8_t>& marks, Instant now);
  void update_talkers();

  media::NwayMixer mixer_;
  std::vector<ConferenceMember> members_;
  std::vector<Talker> talkers_;
  std::deque<LocalConferenceEvent> events_;
  std::deque<ConferencePacket> transmit_;
  std::vector<int16_t> tap_buffer_;
  // Destroying the recorder finishes its file and discards the outcome; call recording_finish
  // first where the error matters.
  std::unique_ptr<record::Recorder> recorder_;
  uint64_t max_members_ = 0;
  uint64_t events_dropped_ = 0;
  uint64_t packets_dropped_ = 0;
  uint64_t serial_state_ = 0;
  media::SourceName local_source_;
  uint8_t local_rate_ = 255;
  uint8_t conference_rate_ = 1;
};

}  // namespace tovrek::local_conference
