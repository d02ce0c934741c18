#pragma once
// Two small text operations the media side uses when it reads descriptions.
#include <string>
#include <string_view>
#include <vector>

namespace tovrek::engine {

// False exactly for the ICE attribute names, compared byte for byte.
bool is_not_ice_attribute(std::string_view name);
// ASCII lower case, sorted in byte order, duplicates removed.
std::vector<std::string> normalise_text_set(const std::vector<std::string>& texts);
// Whether two lists name the same set of texts.
bool same_text_set(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tovrek::engine
