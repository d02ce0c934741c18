#pragma once
// RTP/AVPF (RFC 4585) bookkeeping of a stream: the sequence numbers to ask for
// again with Generic NACKs, when an early feedback packet may leave, and
// whether a regular RTCP slot carries a full report, only the pending
// feedback, or nothing (the trr-int limit). Received NACKs are only counted.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-rtp/rtcp/packet.hpp"

namespace tovrek::rtp {

inline constexpr size_t kMaxMissing = 64;

// The feedback agreement of a call.
struct Negotiated {
  bool generic_nack = false;
  std::optional<Duration> trr_interval;
  bool reduced_size = false;
  bool operator==(const Negotiated&) const = default;
};

struct FeedbackCounts {
  uint64_t nacks_sent = 0;
  uint64_t packets_nacked = 0;
  uint64_t nacks_received = 0;
  uint64_t packets_asked_for = 0;
  uint64_t early_packets = 0;
  uint64_t reduced_size_packets = 0;
  uint64_t suppressed = 0;
  bool operator==(const FeedbackCounts&) const = default;
};

// What a regular slot carries.
enum class RegularSlot : uint8_t { Full, FeedbackOnly, Suppress };

struct FeedbackState {
  std::vector<uint16_t> missing;  // at most 64, in the order found
  Negotiated negotiated;
  Duration trr;  // taken when feedback starts; none counts as zero
  Instant last_regular;
  Instant next_regular;
  Duration interval;
  std::optional<Instant> last_full;
  std::optional<Instant> early_at;
  bool allow_early = true;
  FeedbackCounts counts;
  std::optional<uint16_t> highest;
  bool reduced_size = false;
  bool full_sent = false;
  bool early_due = false;

  // Feedback starting at now, with the first regular interval t.
  FeedbackState(const Negotiated& negotiated, Instant now, Duration t);

  // A new agreement on a stream that already runs feedback; trr stays.
  void update(const Negotiated& negotiated);

  void on_received(uint16_t sequence, Instant now);
  void schedule_early(Instant now);
  RegularSlot on_regular(bool has_missing, Duration t, double random);
  std::vector<NackItem> take_nack_items();
  void count_sent(bool reduced_size_packet, std::span<const NackItem> items);
  // The far end's source restarted: what was known of its sequence goes.
  void forget_source();
};

// Folds sequence numbers, in order, into Generic NACK items: an entry already
// covered is skipped, one 1 to 16 after the last item's pid sets its bit,
// any other starts an item.
std::vector<NackItem> fold_nack_items(std::span<const uint16_t> sequences);

}  // namespace tovrek::rtp
