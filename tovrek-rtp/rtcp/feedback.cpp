/*
 * Tracks which RTP sequence numbers to ask for again and when feedback may leave. Received numbers
 * enter through on_received, which records gaps in missing and asks schedule_early for an early
 * packet. A due regular slot goes through on_regular, which moves the slot times on and picks what
 * the slot carries. take_nack_items then drains missing into folded items, and count_sent books
 * the finished packet.
 */
#include "tovrek-rtp/rtcp/feedback.hpp"
#include "tovrek-rtp/saturating.hpp"

#include <algorithm>
#include <cmath>

namespace tovrek::rtp {
namespace {

// d x factor as a duration (factor finite and non-negative).
Duration scaled(Duration d, double factor) {
  const long double nanos = static_cast<long double>(d.as_nanos()) * factor;
  if (!(nanos > 0)) return {};
  if (nanos >= 18446744073709551615.0L) return Duration::max();
  return Duration::from_nanos(static_cast<uint64_t>(nanos));
}

}  // namespace

FeedbackState::FeedbackState(const Negotiated& n, Instant now, Duration t)
    : negotiated(n),
      trr(n.trr_interval.value_or(Duration{})),
      last_regular(now),
      next_regular(now + t),
      interval(t),
      reduced_size(n.reduced_size) {
  missing.reserve(kMaxMissing);
}

void FeedbackState::update(const Negotiated& n) {
  negotiated = n;
  reduced_size = n.reduced_size;
  if (!n.generic_nack) missing.clear();
}

void FeedbackState::on_received(uint16_t s, Instant now) {
  if (!highest) {
    highest = s;
    return;
  }
  // The signed 16-bit distance survives the wrap: with highest 65534 and s 1 it is 3, so 65535 and
  // 0 are missing. Zero is a duplicate, and a negative value is a late packet that no longer needs
  // asking for.
  const auto d = static_cast<int16_t>(static_cast<uint16_t>(s - *highest));
  if (d == 0) return;
  if (d < 0) {
    std::erase(missing, s);
    return;
  }
  const uint16_t old = *highest;
  highest = s;
  // A jump beyond 64 moves highest on without recording a gap.
  if (d == 1 || d > 64 || !negotiated.generic_nack) return;
  bool appended = false;
  for (uint16_t q = static_cast<uint16_t>(old + 1); q != s && missing.size() < kMaxMissing; ++q) {
    if (std::find(missing.begin(), missing.end(), q) != missing.end()) continue;
    missing.push_back(q);
    appended = true;
  }
  if (appended) schedule_early(now);
}

void FeedbackState::schedule_early(Instant now) {
  if (early_at || !allow_early) return;
  early_at = now;
  allow_early = false;
  const Instant old_next = next_regular;
  // The slot after the early packet is skipped: with last 10 s, interval 4 s and next 14 s, next
  // becomes 18 s and last 14 s. allow_early stays false until on_regular, so there is one early
  // packet per regular slot.
  next_regular = last_regular + interval + interval;
  last_regular = old_next;
}

RegularSlot FeedbackState::on_regular(bool has_missing, Duration t, double random) {
  const Duration x = std::isfinite(random) ? scaled(trr, std::clamp(random, 0.0, 1.0) + 0.5) : trr;
  RegularSlot slot = RegularSlot::Full;
  if (!trr.is_zero() && last_full) {
    // With trr 5 s and random 0.5, x is 5 s, so a full report waits until 5 s after the last one.
    // Suppress needs an empty missing list, so it holds back no NACK.
    if (*last_full + x <= next_regular) {
      last_full = next_regular;
    } else {
      slot = has_missing ? RegularSlot::FeedbackOnly : RegularSlot::Suppress;
    }
  } else {
    last_full = next_regular;
  }
  last_regular = next_regular;
  interval = t;
  next_regular = next_regular + t;
  allow_early = true;
  early_at.reset();
  return slot;
}

std::vector<NackItem> fold_nack_items(std::span<const uint16_t> sequences) {
  std::vector<NackItem> items;
  for (uint16_t e : sequences) {
    const bool covered = std::any_of(items.begin(), items.end(), [e](const NackItem& item) {
      const uint16_t k = static_cast<uint16_t>(e - item.pid);
      return k == 0 || (k <= 16 && (item.blp >> (k - 1) & 1));
    });
    if (covered) continue;
    if (!items.empty()) {
      const uint16_t d = static_cast<uint16_t>(e - items.back().pid);
      if (d >= 1 && d <= 16) {
        // For 100 then 103, d is 3 and bit 2 is set, giving blp 4.
        items.back().blp = static_cast<uint16_t>(items.back().blp | 1u << (d - 1));
        continue;
      }
    }
    items.push_back(NackItem{e, 0});
  }
  return items;
}

std::vector<NackItem> FeedbackState::take_nack_items() {
  std::vector<NackItem> items = fold_nack_items(missing);
  missing.clear();
  return items;
}

void FeedbackState::count_sent(bool reduced_size_packet, std::span<const NackItem> items) {
  if (reduced_size_packet) {
    counts.reduced_size_packets = sat_add(counts.reduced_size_packets, 1);
  } else {
    full_sent = true;
  }
  if (items.empty()) return;
  counts.nacks_sent = sat_add(counts.nacks_sent, 1);
  for (const NackItem& item : items) counts.packets_nacked = sat_add(counts.packets_nacked, nack_item_packets(item));
}

void FeedbackState::forget_source() {
  highest.reset();
  missing.clear();
}

}  // namespace tovrek::rtp
