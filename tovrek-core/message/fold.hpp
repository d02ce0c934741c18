#pragma once
// ASCII case-insensitive equality of names and parameter texts. Only A to Z
// fold; long texts compare 16 bytes at a time so the compiler can vectorise.
#include <string_view>

namespace tovrek::core {

bool fold_equal(std::string_view a, std::string_view b);

}  // namespace tovrek::core
