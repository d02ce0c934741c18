#pragma once
// The figures of a network test: the echo call's quality by the E-model, and
// the test's overall verdict from 1 (best) to 3 (worst).
#include <cstdint>
#include <optional>

#include "tovrek-base/time.hpp"

namespace tovrek::engine {

// From the echo call's statistics.
struct EchoMeasurement {
  uint64_t received = 0;
  uint64_t lost = 0;  // lost or too late
  std::optional<Duration> round_trip;
  Duration jitter;
  Duration playout_delay;
};

struct EchoQuality {
  Duration jitter;
  Duration one_way_delay;  // half the round trip plus the playout delay
  std::optional<Duration> round_trip;
  double loss_percent = 0;
  float mos = 1.0f;  // conversational
  uint8_t verdict = 3;
  uint8_t r_factor = 0;
  bool operator==(const EchoQuality&) const = default;
};

EchoQuality network_test_echo_quality(const EchoMeasurement& measurement);

struct NetworkTestVerdicts {
  enum class ServerProbe : uint8_t { None, Answered, Unanswered };
  uint8_t first_part = 1;
  uint8_t second_part = 1;
  ServerProbe server_probe = ServerProbe::None;
  std::optional<EchoQuality> echo;
};

// The worst of the parts tested.
uint8_t network_test_verdict(const NetworkTestVerdicts& test);

}  // namespace tovrek::engine
