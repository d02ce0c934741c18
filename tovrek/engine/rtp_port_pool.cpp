/*
 * Hands out even ports from the configured range and keeps a bitmap of the free pairs, where bit k
 * stands for the port start() + 2k. A bit is never set by assumption: note_pair works it out again
 * from the reservations and the calls' ports. So each change to either has to be followed by a
 * note for that port. A reserve builds the bitmap if needed, sweeps in the ports whose calls
 * changed, then searches from the cursor.
 */
#include "tovrek/engine/rtp_port_pool.hpp"

#include <fmt/format.h>

#include <bit>

#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {
namespace {

constexpr uint32_t kBits = 64;

// Reservations are keyed by the even port alone, but a call may sit on either port of the pair, so
// both are asked for.
bool pair_free(const Engine& engine, uint32_t port) {
  const session::MediaCalls& calls = engine.media.media_calls;
  return !engine.rtp_ports.reservations.contains(static_cast<uint16_t>(port)) &&
         calls.calls_on_port(static_cast<uint16_t>(port)) == 0 &&
         calls.calls_on_port(static_cast<uint16_t>(port + 1)) == 0;
}

// The word count is rounded up: 100 pairs need 2 words. A range holds at least one pair, so an
// empty vector always means not built.
bool free_pairs_built(const RtpPortPool& pool) {
  return pool.range && pool.free_pairs.size() == (pool.range->pairs() + kBits - 1) / kBits;
}

// Needs a range, a built bitmap and k below pairs(). Pair 70 is bit 6 of word 1.
void note_pair(Engine& engine, uint32_t k) {
  RtpPortPool& pool = engine.rtp_ports;
  const uint64_t bit = uint64_t{1} << (k % kBits);
  if (pair_free(engine, pool.range->start() + 2 * k))
    pool.free_pairs[k / kBits] |= bit;
  else
    pool.free_pairs[k / kBits] &= ~bit;
}

// The pair `port` belongs to, when it is one of the range's.
void note_port(Engine& engine, uint32_t port) {
  // Nothing is lost by returning early: the build reads the state as it is then.
  if (!free_pairs_built(engine.rtp_ports)) return;
  const RtpPortRange& range = *engine.rtp_ports.range;
  // An odd port stands for the pair below it: in a range from 10000, port 10003 becomes 10002,
  // which is pair 1.
  const uint32_t even = port - port % 2;
  if (range.holds_pair_at(even)) note_pair(engine, (even - range.start()) / 2);
}

// Once per pool: every pair looked at against the calls and reservations of now.
void build_free_pairs(Engine& engine) {
  RtpPortPool& pool = engine.rtp_ports;
  if (free_pairs_built(pool)) return;
  const uint32_t n = pool.range->pairs();
  // Bits past the last pair stay zero, so a search cannot find them.
  pool.free_pairs.assign((n + kBits - 1) / kBits, 0);
  for (uint32_t k = 0; k < n; ++k) note_pair(engine, k);
}

// The first free pair in [from, to).
std::optional<uint32_t> first_free(const std::vector<uint64_t>& bits, uint32_t from, uint32_t to) {
  for (uint32_t w = from / kBits; w * kBits < to; ++w) {
    uint64_t word = bits[w];
    // Drops the pairs before the start in the first word; for 70 that clears bits 0 to 5. The
    // shift stays below 64, as the language requires.
    if (w == from / kBits) word &= ~uint64_t{0} << (from % kBits);
    if (word == 0) continue;
    const uint32_t k = w * kBits + static_cast<uint32_t>(std::countr_zero(word));
    // The lowest set bit is already past the end, so no later word can hold a match.
    if (k >= to) return std::nullopt;
    return k;
  }
  return std::nullopt;
}

}  // namespace

std::string to_string(const RtpPortRangeError& e) {
  if (e.kind == RtpPortRangeError::Kind::EndsBeforeStart)
    return fmt::format("the RTP port range {}..{} ends before it starts", e.first, e.last);
  return fmt::format(
      "the RTP port range {}..{} holds no even port with the odd port above it for RTCP, so it holds no call", e.first,
      e.last);
}

Result<RtpPortRange, RtpPortRangeError> RtpPortRange::make(uint16_t first, uint16_t last) {
  using K = RtpPortRangeError::Kind;
  if (last < first) return make_unexpected(RtpPortRangeError{K::EndsBeforeStart, first, last});
  const RtpPortRange range(first, last);
  // For 10001..10002 the start is 10002 and its odd port 10003 lies outside. start() is 32 bits
  // wide, so a first port of 65535 rounds up to 65536 without wrapping to 0.
  if (range.start() + 1 > last) return make_unexpected(RtpPortRangeError{K::NoPair, first, last});
  return range;
}

std::string to_string(const RtpPortReserveError& e) {
  if (e.kind == RtpPortReserveError::Kind::NoRange)
    return "this stack was created without rtp_port_min and rtp_port_max, so it hands out no ports: the application "
           "chooses its own";
  return fmt::format("every one of the {} RTP port pairs in {}..{} is in use", e.pairs, e.first, e.last);
}

Result<uint16_t, RtpPortReserveError> rtp_port_reserve(Engine& engine) {
  RtpPortPool& pool = engine.rtp_ports;
  if (!pool.range) return make_unexpected(RtpPortReserveError{});
  build_free_pairs(engine);
  // Has to run before the search, or pairs taken or freed by calls since the last sweep would
  // still show their old state.
  rtp_port_pool_sweep(engine);

  // From the pair after the one handed out last, wrapping to the first.
  const RtpPortRange& range = *pool.range;
  const uint32_t n = range.pairs();
  const uint32_t c = pool.cursor % n;
  std::optional<uint32_t> k = first_free(pool.free_pairs, c, n);
  if (!k) k = first_free(pool.free_pairs, 0, c);
  if (!k)
    return make_unexpected(
        RtpPortReserveError{RtpPortReserveError::Kind::Exhausted, n, range.first(), range.last()});
  const uint32_t p = range.start() + 2 * *k;
  // False means no call has used the port yet, which keeps the sweep from dropping the reservation
  // before the host sets up its call.
  pool.reservations.emplace(static_cast<uint16_t>(p), false);
  note_pair(engine, *k);
  pool.cursor = static_cast<uint16_t>(*k + 1 == n ? 0 : *k + 1);
  return static_cast<uint16_t>(p);
}

bool rtp_port_release(Engine& engine, uint32_t port) {
  // Checked before narrowing: 75536 cut to 16 bits would release port 10000.
  if (port > UINT16_MAX) return false;
  if (engine.rtp_ports.reservations.erase(static_cast<uint16_t>(port)) == 0) return false;
  // Comes after the erase, since the note reads the reservations. A pair that a call still uses
  // stays taken.
  note_port(engine, port);
  return true;
}

void rtp_port_pool_sweep(Engine& engine) {
  // A reservation's fate changes only when the calls on its port come or go.
  auto& reservations = engine.rtp_ports.reservations;
  for (const uint16_t port : engine.media.media_calls.take_changed_ports()) {
    if (auto it = reservations.find(port); it != reservations.end()) {
      if (engine.media.media_calls.calls_on_port(port) > 0)
        it->second = true;
      else if (it->second)
        reservations.erase(it);
    }
    // Runs for every changed port, reserved or not, and after the erase above, so a dropped
    // reservation frees its pair at once.
    note_port(engine, port);
  }
}

std::optional<std::string> rtp_ports_line(const RtpPortPool& pool) {
  if (!pool.range) return std::nullopt;
  // The last number counts reservations only; a pair that a call uses without one is not in it.
  return fmt::format("rtp ports: {}..{}, {} pairs, {} reserved", pool.range->first(), pool.range->last(),
                     pool.range->pairs(), pool.reservations.size());
}

std::optional<std::string> media_port_refusal(const RtpPortPool& pool, uint32_t port) {
  if (!pool.range || pool.range->holds_pair_at(port)) return std::nullopt;
  return fmt::format(
      "the media address's port is {}, and this stack's RTP range {}..{} hands out only even ports with the odd port "
      "above them inside it; tovrek_stack_rtp_port_reserve gives one",
      port, pool.range->first(), pool.range->last());
}

}  // namespace tovrek::engine
