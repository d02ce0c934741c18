#include "tovrek-base/time.hpp"

#include <fmt/format.h>

namespace tovrek {

std::string to_string(const Duration& d) {
  return fmt::format("{}.{:03}s", d.secs(), d.subsec_nanos() / 1'000'000);
}

std::string to_string(const Instant& i) { return to_string(i.since_origin()); }

}  // namespace tovrek
