#include "tovrek/engine/rtp_port_pool.hpp"

#include <fmt/format.h>

#include <set>

#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {
namespace {

// Rebuilt at each use: one entry per call, and reserving is rare.
std::set<uint32_t> call_media_ports(const Engine& engine) {
  std::set<uint32_t> ports;
  for (const auto& [id, entry] : engine.media.media_calls) ports.insert(entry.media_address.port());
  return ports;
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
  rtp_port_pool_sweep(engine);
  std::set<uint32_t> in_use = call_media_ports(engine);
  for (const auto& [port, used] : pool.reservations) in_use.insert(port);

  const RtpPortRange& range = *pool.range;
  const uint32_t n = range.pairs();
  const uint32_t c = pool.cursor % n;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t k = (c + i) % n;
    const uint32_t p = range.start() + 2 * k;
    if (in_use.contains(p) || in_use.contains(p + 1)) continue;
    pool.reservations.emplace(static_cast<uint16_t>(p), false);
    pool.cursor = static_cast<uint16_t>(k + 1 == n ? 0 : k + 1);
    return static_cast<uint16_t>(p);
  }
  return make_unexpected(
      RtpPortReserveError{RtpPortReserveError::Kind::Exhausted, n, range.first(), range.last()});
}

bool rtp_port_release(Engine& engine, uint32_t port) {
  if (port > UINT16_MAX) return false;
  return engine.rtp_ports.reservations.erase(static_cast<uint16_t>(port)) > 0;
}

void rtp_port_pool_sweep(Engine& engine) {
  auto& reservations = engine.rtp_ports.reservations;
  if (reservations.empty()) return;
  const std::set<uint32_t> in_use = call_media_ports(engine);
  for (auto it = reservations.begin(); it != reservations.end();) {
    if (in_use.contains(it->first)) {
      it->second = true;
      ++it;
    } else if (it->second) {
      it = reservations.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::string> rtp_ports_line(const RtpPortPool& pool) {
  if (!pool.range) return std::nullopt;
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
