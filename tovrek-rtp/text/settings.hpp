#pragma once
// What the sending half of a text stream is built from, and its checks.
#include <cstdint>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-rtp/text/error.hpp"

namespace tovrek::rtp {

inline constexpr uint32_t kDefaultTextCps = 30;
inline constexpr uint64_t kDefaultTextQueueLimit = 4096;
inline constexpr uint8_t kDefaultTextGenerations = 2;
inline constexpr Duration kDefaultTextInterval = Duration::from_millis(300);

struct TextSettings {
  bool cps_limit = true;
  uint32_t cps = kDefaultTextCps;
  Duration interval = kDefaultTextInterval;
  uint64_t queue_limit = kDefaultTextQueueLimit;
  bool redundancy = false;
  uint8_t red_payload_type = 0;
  uint8_t generations = kDefaultTextGenerations;
  bool send_bom = true;
  uint8_t t140_payload_type = 0;

  // The settings a call uses: the far end's cps when it gave one, else 30.
  static TextSettings for_call(bool cps_given, uint32_t cps, bool redundancy, uint8_t red_payload_type,
                               uint8_t t140_payload_type);

  Result<void, TextSettingsError> check() const;
};

}  // namespace tovrek::rtp
