#include "tovrek-core/sdp/srtp_suite.hpp"

#include "tovrek-base/text.hpp"

namespace tovrek::core {

std::optional<SrtpSuite> srtp_suite_from_name(std::string_view name) {
  for (uint8_t id = 0; id < kSrtpSuiteCount; ++id) {
    auto suite = static_cast<SrtpSuite>(id);
    if (ascii_iequals(srtp_suite_name(suite), name)) return suite;
  }
  return std::nullopt;
}

std::optional<SrtpSuite> srtp_suite_from_id(uint8_t id) {
  if (id >= kSrtpSuiteCount) return std::nullopt;
  return static_cast<SrtpSuite>(id);
}

}  // namespace tovrek::core
