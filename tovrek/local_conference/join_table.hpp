#pragma once
// Joined pairs of calls, kept in both directions, and the three-way mix of
// two calls with this end. Two sessions are only ever locked in address order,
// so a mix of (a, b) beside one of (b, a) on another thread cannot deadlock.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "tovrek-audio/linked_session.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::local_conference {

using MediaSessions = std::map<uint32_t, std::shared_ptr<session::SharedMediaSession>>;

// Both sessions' guards, taken lower address first.
class PairGuard {
 public:
  PairGuard(session::SharedMediaSession& a, session::SharedMediaSession& b);
  session::MediaSession& first() { return *first_; }
  session::MediaSession& second() { return *second_; }

 private:
  std::optional<session::MediaSession::Guard> low_;
  std::optional<session::MediaSession::Guard> high_;
  session::MediaSession* first_ = nullptr;
  session::MediaSession* second_ = nullptr;
};

class JoinTable {
 public:
  std::optional<uint32_t> partner(uint32_t call) const;
  Result<void, session::MediaError> join(uint32_t a, uint32_t b, const MediaSessions& sessions);
  // The partner the pair had.
  Result<uint32_t, session::MediaError> leave(uint32_t a);

 private:
  std::map<uint32_t, uint32_t> pairs_;
};

struct MixTransmit {
  Bytes bytes;
  SocketAddress destination;
  uint8_t transport = 0;
};

struct MixOutcome {
  std::optional<MixTransmit> to_a;
  std::optional<MixTransmit> to_b;
};

// One frame of a three-way call: both calls play out, the speaker hears both
// far ends, and each far end hears the microphone with the other far end. The
// caller holds both sessions; all frames are one length.
Result<MixOutcome, session::MediaError> media_mix_body(session::MediaSession& a, session::MediaSession& b,
                                                       std::span<const int16_t> microphone, std::span<int16_t> speaker,
                                                       Instant now);

// The mix with both sessions locked in address order.
Result<MixOutcome, session::MediaError> media_mix(session::SharedMediaSession& a, session::SharedMediaSession& b,
                                                  std::span<const int16_t> microphone, std::span<int16_t> speaker,
                                                  Instant now);

}  // namespace tovrek::local_conference
