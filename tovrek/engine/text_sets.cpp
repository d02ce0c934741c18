#include "tovrek/engine/text_sets.hpp"

#include <algorithm>
#include <array>

#include "tovrek-base/text.hpp"

namespace tovrek::engine {

bool is_not_ice_attribute(std::string_view name) {
  constexpr std::array<std::string_view, 7> kIce{"candidate",    "ice-ufrag",         "ice-pwd",          "ice-options",
                                                 "ice-mismatch", "remote-candidates", "end-of-candidates"};
  return std::find(kIce.begin(), kIce.end(), name) == kIce.end();
}

std::vector<std::string> normalise_text_set(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(ascii_lowercase(t));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool same_text_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return normalise_text_set(a) == normalise_text_set(b);
}

}  // namespace tovrek::engine
