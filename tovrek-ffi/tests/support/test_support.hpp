#pragma once
// Helpers shared by the ffi tests.
#include <string>
#include <vector>

#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi::testing {

// The calling thread's last error, read through the C function.
inline std::string last_error_text() {
  size_t needed = 0;
  if (tovrek_last_error_message(nullptr, 0, &needed) != TOVREK_STATUS_BUFFER_TOO_SMALL) return "<unreadable>";
  std::vector<char> buffer(needed);
  if (tovrek_last_error_message(buffer.data(), buffer.size(), nullptr) != TOVREK_STATUS_OK) return "<unreadable>";
  return std::string(buffer.data());
}

}  // namespace tovrek::ffi::testing
