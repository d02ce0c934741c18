#include "tovrek/engine/network_test.hpp"

#include <algorithm>
#include <limits>

#include "tovrek-rtp/rtcp/voip_metrics.hpp"

namespace tovrek::engine {
namespace {

// G.711 with packet loss concealment.
constexpr rtp::CodecImpairment kEchoCodec{0.0, 25.1};
constexpr uint8_t kNoEstimate = 127;

Duration half(Duration d) {
  const uint64_t secs = d.secs() / 2;
  const uint64_t nanos = d.subsec_nanos() / 2 + (d.secs() % 2 ? 500'000'000u : 0u);
  return Duration::from_parts(secs, static_cast<uint32_t>(nanos));
}

uint32_t whole_millis(Duration d) {
  const uint64_t ms = d.as_millis();
  return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(ms);
}

uint8_t echo_verdict(const EchoMeasurement& m, const EchoQuality& q) {
  if (m.received == 0) return 3;
  const uint8_t loss = q.loss_percent < 1.0 ? 1 : q.loss_percent < 3.0 ? 2 : 3;
  const uint64_t jitter_ms = m.jitter.as_millis();
  const uint8_t jitter = jitter_ms <= 20 ? loss : jitter_ms <= 50 ? std::max<uint8_t>(loss, 2) : 3;
  uint8_t round_trip = 0;
  if (m.round_trip) {
    const uint64_t rtt = m.round_trip->as_millis();
    round_trip = rtt <= 300 ? 1 : rtt <= 600 ? 2 : 3;
  }
  const uint8_t c = std::max(jitter, round_trip);
  if (q.mos >= 4.0f) return c;
  if (q.mos >= 3.6f) return std::max<uint8_t>(c, 2);
  return 3;
}

}  // namespace

EchoQuality network_test_echo_quality(const EchoMeasurement& m) {
  EchoQuality q;
  q.jitter = m.jitter;
  q.round_trip = m.round_trip;
  const uint64_t total = m.received > UINT64_MAX - m.lost ? UINT64_MAX : m.received + m.lost;
  q.loss_percent = total == 0 ? 100.0 : static_cast<double>(m.lost) * 100.0 / static_cast<double>(total);
  q.one_way_delay = (m.round_trip ? half(*m.round_trip) : Duration{}) + m.playout_delay;
  const rtp::CallQuality estimate =
      rtp::estimate_call_quality(kEchoCodec, q.loss_percent, 1.0, whole_millis(q.one_way_delay));
  q.mos = estimate.mos_cq == kNoEstimate ? 1.0f : static_cast<float>(estimate.mos_cq) / 10.0f;
  q.r_factor = estimate.r_factor == kNoEstimate ? 0 : estimate.r_factor;
  q.verdict = echo_verdict(m, q);
  return q;
}

uint8_t network_test_verdict(const NetworkTestVerdicts& test) {
  uint8_t v = std::max(test.first_part, test.second_part);
  if (test.server_probe == NetworkTestVerdicts::ServerProbe::Answered) v = std::max<uint8_t>(v, 1);
  if (test.server_probe == NetworkTestVerdicts::ServerProbe::Unanswered) v = 3;
  if (test.echo) v = std::max(v, test.echo->verdict);
  return v;
}

}  // namespace tovrek::engine
