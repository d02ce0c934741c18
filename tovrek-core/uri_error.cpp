#include "tovrek-core/uri_error.hpp"

#include <array>
#include <string_view>

namespace tovrek::core {

std::string to_string(UriError error) {
  static constexpr std::array<std::string_view, 9> kTexts{
      "missing or malformed scheme",
      "no host",
      "malformed host",
      "malformed port",
      "unclosed IPv6 reference",
      "not UTF-8",
      "not a sip: or sips: URI",
      "URI too long to keep",
      "a space, a control byte, or a quote or angle bracket, unescaped",
  };
  auto i = static_cast<size_t>(error);
  return std::string(i < kTexts.size() ? kTexts[i] : kTexts[0]);
}

}  // namespace tovrek::core
