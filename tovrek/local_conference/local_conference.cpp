/*
 * Runs a conference of calls, optionally with a local microphone and speaker, around one N-way
 * mixer. Everything advances in tick: each call's received audio is pulled into the mixer, one
 * block is mixed, and each call's share is encoded and queued as packets. Sessions are held weakly
 * and locked one at a time, so a call may end at any moment, and the tick that notices removes it.
 * Events and packets wait in bounded queues until the owner pops them. Gains, muting and recording
 * act on the same mixer, reached through a member's source name.
 */
#include "tovrek/local_conference/local_conference.hpp"

#include <algorithm>

#include "tovrek-base/reentry_guard.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/playout_pipeline.hpp"
#include "tovrek/session/split_mix.hpp"

namespace tovrek::local_conference {

using session::MediaError;
using session::MediaSession;
using session::codec_info;

namespace {

// Verdicts for one tick, held in a vector parallel to members_, so that no member is erased while
// a pass is still walking the list.
constexpr uint8_t kMarkKept = 0, kMarkGone = 1, kMarkReadd = 2;

// 20 ms of samples at the rates a conference mixes; 0 for any other.
uint64_t conference_block(uint32_t rate) {
  switch (rate) {
    case 8000: return 160;
    case 16000: return 320;
    case 32000: return 640;
    case 48000: return 960;
    default: return 0;
  }
}

std::optional<uint8_t> conference_rate_index(uint32_t rate) {
  switch (rate) {
    case 8000: return 0;
    case 16000: return 1;
    case 32000: return 2;
    case 48000: return 3;
    default: return std::nullopt;
  }
}

// The mixer source a call's frames go into: the frame itself when it divides
// the 20 ms block, else rounded up to whole blocks.
uint64_t member_buffer(uint64_t frame, uint64_t block) {
  // With a block of 160, a frame of 80 stays 80, while a frame of 240 becomes (240 + 159) / 160 =
  // 2 blocks, or 320. The frame must not be 0, since the modulo would divide by it; callers refuse
  // that first.
  if (block % frame == 0) return frame;
  return (frame + block - 1) / block * block;
}

// Only a missing slot is reported as a full conference; every other refusal is put down to the
// rate and frame.
MediaError mixer_refusal(const media::NwayError& e, uint64_t capacity, uint32_t rate, uint64_t frame) {
  if (e.kind == media::NwayError::Kind::NoFreeSlot) return MediaError::conference_full(capacity);
  return MediaError::conference_incompatible(rate, frame);
}

// A member's session, none when it is gone or its media has ended.
std::shared_ptr<session::SharedMediaSession> live_session(const ConferenceMember& m) {
  // The returned pointer keeps the session alive while the caller uses it, even if its other
  // owners let go meanwhile.
  auto shared = m.session.lock();
  if (!shared || shared->closed()) return nullptr;
  return shared;
}

}  // namespace

LocalConference::LocalConference(media::NwayMixer mixer, uint64_t max_members, uint64_t seed)
    : mixer_(std::move(mixer)), max_members_(max_members), serial_state_(seed) {}

LocalConference::~LocalConference() {
  // Finishes a recording still running; a destructor has no way to report the result, so it is
  // discarded.
  if (recorder_) (void)record_stop();
}

Result<LocalConference, MediaError> LocalConference::create(crypto::Entropy& media_entropy, bool local,
                                                            uint32_t sample_rate, uint64_t max_members) {
  const auto bytes = media_entropy.draw();
  uint64_t seed = 0;
  // Packs the first eight bytes with the lowest first: bytes 1, 2 and then zeros give 0x0201.
  for (size_t i = 0; i < 8; ++i) seed |= uint64_t{bytes[i]} << (8 * i);
  return make(local, sample_rate, max_members, seed);
}

// The rate matters only with a local end; without one it is not read and conference_rate_ keeps
// its initial value.
Result<LocalConference, MediaError> LocalConference::make(bool local, uint32_t sample_rate, uint64_t max_members,
                                                          uint64_t seed) {
  if (max_members < 1 || max_members > media::kNwayMaxSources)
    return make_unexpected(MediaError::conference_full(max_members));
  auto mixer = media::NwayMixer::create(static_cast<uint32_t>(max_members));
  if (!mixer) return make_unexpected(MediaError::conference_full(max_members));
  LocalConference c(std::move(*mixer), max_members, seed);
  if (local) {
    auto index = conference_rate_index(sample_rate);
    if (!index) return make_unexpected(MediaError::conference_incompatible(sample_rate, 0));
    // The local end is a mixer source like any call and uses up one of max_members: a conference
    // of 3 with a local end has room for two calls.
    auto source = c.mixer_.add_source(*index, media::nway_block_len(*index));
    if (!source) return make_unexpected(mixer_refusal(source.error(), max_members, sample_rate, 0));
    c.local_source_ = *source;
    c.local_rate_ = *index;
    c.conference_rate_ = *index;
    // The local end has no call number, so its events carry 0 and the kind tells it apart from a
    // call.
    c.queue_event({LocalConferenceEvent::Joined{MemberKind::Local, 0}});
  }
  c.tap_buffer_.assign(media::nway_block_len(c.conference_rate_), 0);
  return c;
}

// The pointer is good only until members_ next grows or shrinks.
ConferenceMember* LocalConference::find_member(uint32_t call) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.call == call; });
  return it == members_.end() ? nullptr : &*it;
}

const ConferenceMember* LocalConference::find_member(uint32_t call) const {
  // Casting away const is harmless here because the other overload only searches.
  return const_cast<LocalConference*>(this)->find_member(call);
}

bool LocalConference::contains_call(uint32_t call) const { return find_member(call) != nullptr; }

// Turns a kind and call into the mixer's name for it, which the gain, mute and talking methods all
// go through. For Local the call number is ignored.
Result<media::SourceName, MediaError> LocalConference::source_of(MemberKind kind, uint32_t call) const {
  if (kind == MemberKind::Local) {
    if (!has_local()) return make_unexpected(MediaError::of(MediaError::Kind::NotInConference));
    return local_source_;
  }
  const auto* m = find_member(call);
  if (!m) return make_unexpected(MediaError::of(MediaError::Kind::NotInConference));
  return m->source;
}

void LocalConference::queue_event(LocalConferenceEvent event) {
  // When the queue is full the oldest event makes way, so a slow reader loses history rather than
  // the latest state, and the loss is counted.
  if (events_.size() >= kConferenceEvents) {
    events_.pop_front();
    // The count stops at its maximum instead of wrapping to 0, which would read as nothing lost.
    events_dropped_ = events_dropped_ == UINT64_MAX ? UINT64_MAX : events_dropped_ + 1;
  }
  events_.push_back(std::move(event));
}

void LocalConference::queue_packet(ConferencePacket packet) {
  // Same policy as for events: late audio is worth less than fresh audio, so the oldest packet
  // goes first.
  if (transmit_.size() >= kConferencePackets) {
    transmit_.pop_front();
    packets_dropped_ = packets_dropped_ == UINT64_MAX ? UINT64_MAX : packets_dropped_ + 1;
  }
  transmit_.push_back(std::move(packet));
}

std::optional<LocalConferenceEvent> LocalConference::pop_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<ConferencePacket> LocalConference::pop_transmit() {
  if (transmit_.empty()) return std::nullopt;
  auto p = std::move(transmit_.front());
  transmit_.pop_front();
  return p;
}

Result<void, MediaError> LocalConference::add(uint32_t call, std::weak_ptr<session::SharedMediaSession> session) {
  if (contains_call(call)) return make_unexpected(MediaError::of(MediaError::Kind::InConference));
  // Counts mixer sources rather than members_, so the local end is included in the limit.
  if (mixer_.source_count() >= max_members_) return make_unexpected(MediaError::conference_full(max_members_));
  auto shared = session.lock();
  if (!shared || shared->closed()) return make_unexpected(MediaError::of(MediaError::Kind::NoSuchCall));
  uint32_t rate = 0;
  uint64_t frame = 0;
  {
    ReentryScope scope(shared.get());
    // Refuses when this thread is already inside the call, where taking its lock would make the
    // thread wait on itself.
    if (!scope.entered()) return make_unexpected(MediaError::of(MediaError::Kind::InConference));
    auto s = MediaSession::lock(*shared);
    rate = codec_info(s->codec.codec()).sample_rate;
    frame = s->codec.frame_samples();
  }
  // A zero frame would divide by zero in member_buffer and keep the loop in pull_members from
  // ending.
  if (frame == 0) return make_unexpected(MediaError::conference_incompatible(rate, 0));
  const uint8_t index = rate == 8000 ? 0 : rate == 16000 ? 1 : 3;
  auto source = mixer_.add_source(index, member_buffer(frame, media::nway_block_len(index)));
  if (!source) return make_unexpected(mixer_refusal(source.error(), max_members_, rate, frame));
  // The member is built only after the mixer has accepted its source, so a refusal leaves nothing
  // to undo.
  ConferenceMember m;
  m.frame.assign(frame, 0);
  // Stored as a weak pointer: being in a conference does not keep a call's session alive.
  m.session = std::move(session);
  m.source = *source;
  m.frame_samples = frame;
  m.call = call;
  m.rate = rate;
  members_.push_back(std::move(m));
  queue_event({LocalConferenceEvent::Joined{MemberKind::Call, call}});
  return {};
}

Result<void, MediaError> LocalConference::set_member_hook(uint32_t call, std::unique_ptr<audio::MeterTap> hook) {
  auto* m = find_member(call);
  if (!m) return make_unexpected(MediaError::of(MediaError::Kind::NotInConference));
  // Replaces any earlier hook; a null one turns metering off, as both audio passes test it before
  // use.
  m->hook = std::move(hook);
  return {};
}

void LocalConference::leave(size_t index, Departure departure) {
  ConferenceMember& m = members_[index];
  // Copied now because the erase below leaves m dangling, and the event still needs the number.
  const uint32_t call = m.call;
  (void)mixer_.remove_source(m.source);
  // Drops the call from the remembered talkers without an event. If A and B were talking and A
  // leaves, the list becomes B alone, and a next look that finds only B reports no change, since
  // Left already told of A.
  std::erase_if(talkers_, [&](const Talker& t) { return t.first == MemberKind::Call && t.second == call; });
  members_.erase(members_.begin() + static_cast<ptrdiff_t>(index));
  queue_event({LocalConferenceEvent::Left{MemberKind::Call, call, departure}});
}

Result<void, MediaError> LocalConference::remove(uint32_t call) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.call == call; });
  if (it == members_.end()) return make_unexpected(MediaError::of(MediaError::Kind::NotInConference));
  leave(static_cast<size_t>(it - members_.begin()), Departure::Removed);
  return {};
}

// Gives a member a new mixer source after its codec changed. On false the old source may already
// be gone, so the caller must remove the member.
bool LocalConference::re_add(ConferenceMember& m, uint32_t rate, uint64_t frame) {
  auto index = conference_rate_index(rate);
  if (!index || frame == 0) return false;
  // Read before the removal, so the gains and mutes set for the member can be carried over to its
  // new source. The old source goes before the new one is added because a full mixer would have no
  // slot for both.
  auto info = mixer_.source_info(m.source);
  (void)mixer_.remove_source(m.source);
  auto source = mixer_.add_source(*index, member_buffer(frame, media::nway_block_len(*index)));
  if (!source) return false;
  if (info) {
    (void)mixer_.set_input_gain(*source, info->input_gain);
    (void)mixer_.set_output_gain(*source, info->output_gain);
    (void)mixer_.set_input_muted(*source, info->input_muted);
    (void)mixer_.set_output_muted(*source, info->output_muted);
  }
  m.source = *source;
  m.rate = rate;
  m.frame_samples = frame;
  // Samples owed were counted at the old rate and mean nothing at the new one.
  m.owed = 0;
  m.frame.assign(frame, 0);
  return true;
}

void LocalConference::pull_members(std::vector<uint8_t>& marks) {
  for (size_t i = 0; i < members_.size(); ++i) {
    ConferenceMember& m = members_[i];
    // Each tick owes a member 20 ms of samples, and whole frames are taken from that. With
    // 480-sample frames at 16000 Hz, the debt runs 320 (no frame), 640 (one frame, 160 left), 480
    // (one frame, 0 left). It is added before any skip, so a member passed over now catches up on
    // a later tick.
    m.owed += conference_block(m.rate);
    auto shared = live_session(m);
    if (!shared) {
      marks[i] = kMarkGone;
      continue;
    }
    ReentryScope scope(shared.get());
    if (!scope.entered()) continue;  // this thread is already inside that call
    // Declared after shared and scope, so the lock is released before either of them ends.
    auto s = MediaSession::lock(*shared);
    // Checked before any audio is taken, because m.frame and the mixer source were sized for the
    // old codec.
    if (codec_info(s->codec.codec()).sample_rate != m.rate || s->codec.frame_samples() != m.frame_samples) {
      marks[i] = kMarkReadd;
      continue;
    }
    // Ends because frame_samples is never 0: both add and re_add refuse such a frame.
    while (m.owed >= m.frame_samples) {
      (void)session::playout_pipeline(*s, m.frame, m.frame.size());
      // Metered before the push, so the hook sees the call's audio without mixer gain or muting.
      if (m.hook) m.hook->meter_receive(m.frame, m.rate);
      (void)mixer_.push(m.source, m.frame);
      m.owed -= m.frame_samples;
    }
  }
}

void LocalConference::push_members(std::vector<uint8_t>& marks, Instant now) {
  for (size_t i = 0; i < members_.size(); ++i) {
    ConferenceMember& m = members_[i];
    auto shared = live_session(m);
    if (!shared) {
      marks[i] = kMarkGone;
      continue;
    }
    ReentryScope scope(shared.get());
    if (!scope.entered()) continue;
    auto s = MediaSession::lock(*shared);
    while (true) {
      auto ready = mixer_.pending(m.source);
      // Only whole codec frames are sent. A 480-sample member finds 320 after one 320-sample block
      // and waits, then finds 640 after the next and sends one frame.
      if (!ready || *ready < m.frame_samples) break;
      (void)mixer_.pull(m.source, m.frame);
      if (m.hook) m.hook->meter_send(m.frame, m.rate);
      auto sent = session::capture_entry(*s, m.frame, now);
      // A failed send and a frame with nothing to transmit are treated alike: no packet is queued
      // and the loop goes on with the next frame.
      if (sent && *sent) {
        const auto& p = **sent;
        queue_packet(ConferencePacket{Bytes(p.payload.begin(), p.payload.end()), p.destination, m.call, p.transport});
      }
    }
  }
}

// Translates the mixer's sources back into members and raises an event only when the list differs
// from the last one. The comparison includes order, and the event carries no names.
void LocalConference::update_talkers() {
  std::vector<Talker> now;
  for (const auto& source : mixer_.talkers()) {
    if (has_local() && source == local_source_) {
      now.emplace_back(MemberKind::Local, 0);
      continue;
    }
    auto it = std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.source == source; });
    if (it != members_.end()) now.emplace_back(MemberKind::Call, it->call);
  }
  if (now == talkers_) return;
  talkers_ = std::move(now);
  queue_event({LocalConferenceEvent::TalkersChanged{}});
}

Result<void, MediaError> LocalConference::tick(std::span<const int16_t> microphone, Instant now) {
  if (has_local()) {
    const size_t expected = media::nway_block_len(local_rate_);
    // Checked before anything is pushed or pulled, so a microphone frame of the wrong length
    // leaves the conference untouched.
    if (microphone.size() != expected) return make_unexpected(MediaError::local_frame(expected, microphone.size()));
    (void)mixer_.push(local_source_, microphone);
  }

  std::vector<uint8_t> marks(members_.size(), kMarkKept);
  pull_members(marks);
  // Walks from the back, so erasing an entry does not shift those still to be visited. The mark is
  // erased along with the member to keep both lists aligned.
  for (size_t i = members_.size(); i-- > 0;)
    if (marks[i] == kMarkGone) {
      leave(i, Departure::CallEnded);
      marks.erase(marks.begin() + static_cast<ptrdiff_t>(i));
    }
  for (size_t i = members_.size(); i-- > 0;) {
    if (marks[i] != kMarkReadd) continue;
    marks[i] = kMarkKept;
    // The session is fetched again because the call may have ended since it was marked; it then
    // leaves as Unmixable without re_add being tried.
    auto shared = live_session(members_[i]);
    uint32_t rate = 0;
    uint64_t frame = 0;
    if (shared) {
      // Locked without a reentry scope: this mark is set only after pull_members entered the
      // scope, so this thread is not already inside the call. A re-added member has owed 0 and
      // gives its first audio on the next tick.
      auto s = MediaSession::lock(*shared);
      rate = codec_info(s->codec.codec()).sample_rate;
      frame = s->codec.frame_samples();
    }
    if (!shared || !re_add(members_[i], rate, frame)) {
      leave(i, Departure::Unmixable);
      marks.erase(marks.begin() + static_cast<ptrdiff_t>(i));
    }
  }

  // Runs once, after all input is in and before any output is drawn, so every member hears the
  // same 20 ms.
  media::nway_mix(mixer_);

  push_members(marks, now);
  // Catches calls that ended between the two passes. The marks need no trimming here, as they are
  // not read again.
  for (size_t i = members_.size(); i-- > 0;)
    if (marks[i] == kMarkGone) leave(i, Departure::CallEnded);

  if (recorder_) {
    std::fill(tap_buffer_.begin(), tap_buffer_.end(), 0);
    const size_t got = mixer_.tap_read(tap_buffer_);
    // Only the samples the tap delivered are recorded. The same mix goes in as both sides, because
    // a conference has no near and far end to keep apart.
    const std::span<const int16_t> mix = std::span<const int16_t>(tap_buffer_).first(got);
    if (auto r = record::recording_append(*recorder_, mix, mix); !r) {
      // A recording failure stops the recorder and the tap but not the conference: the error
      // travels in an event and the tick still succeeds.
      recorder_.reset();
      mixer_.tap_stop();
      queue_event({LocalConferenceEvent::RecordingFailed{std::move(r.error())}});
    }
  }
  // Done last, once departed members are out of both the mixer and the remembered list.
  update_talkers();
  return {};
}

size_t LocalConference::pull_local(std::span<int16_t> buffer) {
  size_t got = 0;
  if (has_local())
    if (auto n = mixer_.pull(local_source_, buffer)) got = *n;
  // Pads with silence, so the speaker can play the whole buffer. If 160 of 320 samples were ready,
  // 160 is returned and the other 160 are zeros; without a local end it is all silence and 0.
  std::fill(buffer.begin() + static_cast<ptrdiff_t>(got), buffer.end(), 0);
  return got;
}

Result<void, MediaError> LocalConference::set_gain(MemberKind kind, uint32_t call, MixDirection direction,
                                                   uint32_t q15) {
  auto source = source_of(kind, call);
  if (!source) return make_unexpected(source.error());
  auto r = direction == MixDirection::Input ? mixer_.set_input_gain(*source, q15)
                                            : mixer_.set_output_gain(*source, q15);
  // Any refusal by the mixer is reported as NotInConference, whatever its own reason was.
  if (!r) return make_unexpected(MediaError::of(MediaError::Kind::NotInConference));
  return {};
}

Result<void, MediaError> LocalConference::set_muted(MemberKind kind, uint32_t call, MixDirection direction,
                                                    bool muted) {
  auto source = source_of(kind, call);
  if (!source) return make_unexpected(source.error());
  auto r = direction == MixDirection::Input ? mixer_.set_input_muted(*source, muted)
                                            : mixer_.set_output_muted(*source, muted);
  if (!r) return make_unexpected(MediaError::of(MediaError::Kind::NotInConference));
  return {};
}

Result<bool, MediaError> LocalConference::member_talking(MemberKind kind, uint32_t call) const {
  auto source = source_of(kind, call);
  if (!source) return make_unexpected(source.error());
  auto t = mixer_.talking(*source);
  if (!t) return make_unexpected(MediaError::of(MediaError::Kind::NotInConference));
  return *t;
}

Result<uint32_t, MediaError> LocalConference::member_gain(MemberKind kind, uint32_t call,
                                                          MixDirection direction) const {
  auto source = source_of(kind, call);
  if (!source) return make_unexpected(source.error());
  auto info = mixer_.source_info(*source);
  if (!info) return make_unexpected(MediaError::of(MediaError::Kind::NotInConference));
  return direction == MixDirection::Input ? info->input_gain : info->output_gain;
}

Result<bool, MediaError> LocalConference::member_muted(MemberKind kind, uint32_t call, MixDirection direction) const {
  auto source = source_of(kind, call);
  if (!source) return make_unexpected(source.error());
  auto info = mixer_.source_info(*source);
  if (!info) return make_unexpected(MediaError::of(MediaError::Kind::NotInConference));
  return direction == MixDirection::Input ? info->input_muted : info->output_muted;
}

Result<void, MediaError> LocalConference::record_start(std::unique_ptr<record::RecordSink> sink,
                                                       const record::RecordingOptions& options) {
  if (recorder_) return make_unexpected(MediaError::of(MediaError::Kind::AlreadyRecording));
  // There is a single mix, so a two-sided layout would have nothing different to put in each
  // channel.
  if (options.layout == record::RecordingLayout::Stereo)
    return make_unexpected(MediaError::of(MediaError::Kind::ConferenceStereo));
  // The generator resumes from the saved state and stores it back, so each recording draws the
  // next number in the sequence. The serial is the upper 32 bits of that draw.
  session::SplitMix64 serials(serial_state_);
  const auto serial = static_cast<uint32_t>(serials.next_u64() >> 32);
  serial_state_ = serials.state();
  const uint32_t rate = media::nway_rate(conference_rate_);
  auto started = record::recording_start(std::move(sink), options, rate, serial);
  if (!started) return make_unexpected(started.error());
  // If the tap cannot start, the recorder just made is marked finished and dropped. recorder_ is
  // set only after both steps succeed, so tick never reads a tap that is not running.
  if (!mixer_.tap_start(conference_rate_)) {
    (*started)->sink = record::Finished{};
    return make_unexpected(MediaError::recording_rate(rate));
  }
  recorder_ = std::move(*started);
  return {};
}

Result<void, MediaError> LocalConference::record_stop() {
  if (!recorder_) return make_unexpected(MediaError::of(MediaError::Kind::NotRecording));
  // Moved out first, so the conference counts as not recording even if finishing fails, and a new
  // recording can start.
  std::unique_ptr<record::Recorder> running = std::move(recorder_);
  mixer_.tap_stop();
  return record::recording_finish(*running);
}

std::optional<Duration> LocalConference::recorded_ms() const {
  if (!recorder_) return std::nullopt;
  return recorder_->written();
}

}  // namespace tovrek::local_conference
