#pragma once
// Test helper: SDP bodies written as lists of lines.
#include <initializer_list>
#include <string>
#include <string_view>

namespace tovrek::core::sdp::testing {

inline std::string lines(std::initializer_list<std::string_view> ls, std::string_view end = "\r\n") {
  std::string out;
  for (auto l : ls) {
    out += l;
    out += end;
  }
  return out;
}

}  // namespace tovrek::core::sdp::testing
