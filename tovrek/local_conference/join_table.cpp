/*
 * Keeps which calls are joined to each other and mixes one audio frame for such a pair and the
 * local end. The table stores a pair as two entries, so a lookup works from either call and both
 * entries come and go together. Mixing is separate from the table: it locks the two sessions,
 * plays out a frame from each, and builds the speaker frame and the two outgoing packets from
 * those.
 */
#include "tovrek/local_conference/join_table.hpp"

#include <array>
#include <functional>
#include <vector>

#include "tovrek-media/mixing.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/playout_pipeline.hpp"

namespace tovrek::local_conference {

using session::MediaError;
using session::MediaSession;
using session::SharedMediaSession;

namespace {

// One half in Q15: 0x4000 is 16384, and 16384 / 32768 = 0.5. Two samples of 32767 then sum to
// about 32767, so the mix of two sources stays within 16 bits.
constexpr int32_t kJoinHalf = 0x4000;

void join_mix_half(std::span<int16_t> out, std::span<const int16_t> x, std::span<const int16_t> y) {
  const std::array<std::span<const int16_t>, 2> sources{x, y};
  const std::array<int32_t, 2> gains{kJoinHalf, kJoinHalf};
  media::mix_sources_q15(out, sources, gains);
}

// An empty optional means the capture path had nothing to send for this frame, which is not an
// error. The payload is copied into bytes the result owns.
Result<std::optional<MixTransmit>, MediaError> join_send(MediaSession& s, std::span<const int16_t> frame,
                                                         Instant now) {
  auto sent = session::capture_entry(s, frame, now);
  if (!sent) return make_unexpected(sent.error());
  if (!*sent) return std::optional<MixTransmit>{};
  const auto& p = **sent;
  return std::optional<MixTransmit>{MixTransmit{Bytes(p.payload.begin(), p.payload.end()), p.destination, p.transport}};
}

}  // namespace

PairGuard::PairGuard(SharedMediaSession& a, SharedMediaSession& b) {
  // std::less gives a total order even for unrelated objects, which the plain < on pointers does
  // not promise.
  const bool a_low = std::less<const SharedMediaSession*>{}(&a, &b);
  SharedMediaSession& low = a_low ? a : b;
  SharedMediaSession& high = a_low ? b : a;
  low_.emplace(low);
  // If both arguments are one session it is locked once; a second guard would wait on the first.
  if (&high != &low) high_.emplace(high);
  first_ = &low.session();
  second_ = &high.session();
  // Restores the caller's order: if b has the lower address, first_ was b until this swap, and
  // first() must mean a.
  if (!a_low) std::swap(first_, second_);
}

std::optional<uint32_t> JoinTable::partner(uint32_t call) const {
  auto it = pairs_.find(call);
  if (it == pairs_.end()) return std::nullopt;
  return it->second;
}

// Every check comes before the first write, so a refused join leaves the table unchanged.
Result<void, MediaError> JoinTable::join(uint32_t a, uint32_t b, const MediaSessions& sessions) {
  if (a == b) return make_unexpected(MediaError::of(MediaError::Kind::SameCall));
  if (pairs_.contains(a) || pairs_.contains(b)) return make_unexpected(MediaError::of(MediaError::Kind::AlreadyJoined));
  auto sa = sessions.find(a);
  if (sa == sessions.end() || !sa->second) return make_unexpected(MediaError::of(MediaError::Kind::NoSuchCall));
  auto sb = sessions.find(b);
  if (sb == sessions.end() || !sb->second) return make_unexpected(MediaError::of(MediaError::Kind::NoSuchCall));
  {
    PairGuard both(*sa->second, *sb->second);
    const MediaSession& x = both.first();
    const MediaSession& y = both.second();
    // The mix adds frames sample by sample without resampling. 160 samples are 20 ms at 8000 Hz
    // but 10 ms at 16000 Hz, so both rate and frame length must agree.
    if (session::codec_info(x.codec.codec()).sample_rate != session::codec_info(y.codec.codec()).sample_rate ||
        x.codec.frame_samples() != y.codec.frame_samples())
      return make_unexpected(MediaError::of(MediaError::Kind::JoinIncompatible));
  }
  pairs_[a] = b;
  pairs_[b] = a;
  return {};
}

Result<uint32_t, MediaError> JoinTable::leave(uint32_t a) {
  auto it = pairs_.find(a);
  if (it == pairs_.end()) return make_unexpected(MediaError::of(MediaError::Kind::NotJoined));
  // Read before the erase, which invalidates the iterator. Either call of the pair may be given.
  const uint32_t b = it->second;
  pairs_.erase(it);
  pairs_.erase(b);
  return b;
}

Result<MixOutcome, MediaError> media_mix_body(MediaSession& a, MediaSession& b, std::span<const int16_t> microphone,
                                              std::span<int16_t> speaker, Instant now) {
  const size_t n = speaker.size();
  // Starts as silence, because the playout results are ignored and a call that writes nothing must
  // add nothing to the mix.
  std::vector<int16_t> fa(n, 0), fb(n, 0), out(n, 0);
  (void)session::playout_pipeline(a, fa, n);
  (void)session::playout_pipeline(b, fb, n);
  join_mix_half(speaker, fa, fb);

  MixOutcome outcome;
  // Call a hears the microphone and b, never its own audio, which would come back as echo. The
  // same buffer is refilled for b below.
  join_mix_half(out, microphone, fb);
  auto to_a = join_send(a, out, now);
  if (!to_a) return make_unexpected(to_a.error());
  outcome.to_a = std::move(*to_a);
  join_mix_half(out, microphone, fa);
  auto to_b = join_send(b, out, now);
  if (!to_b) return make_unexpected(to_b.error());
  outcome.to_b = std::move(*to_b);
  return outcome;
}

Result<MixOutcome, MediaError> media_mix(SharedMediaSession& a, SharedMediaSession& b,
                                         std::span<const int16_t> microphone, std::span<int16_t> speaker,
                                         Instant now) {
  // Refused before locking: one session used as both sides would be played out twice and sent two
  // frames.
  if (&a == &b) return make_unexpected(MediaError::of(MediaError::Kind::SameCall));
  PairGuard both(a, b);
  return media_mix_body(both.first(), both.second(), microphone, speaker, now);
}

}  // namespace tovrek::local_conference
