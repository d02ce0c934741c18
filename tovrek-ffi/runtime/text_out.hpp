#pragma once
// Text handed out into a caller's buffer: a null buffer with a capacity is
// refused, the length needed (text and NUL) is reported when asked, and a
// buffer too small gets nothing.
#include <cstddef>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

// Status 1 for a null buffer with a non-zero capacity, before anything else.
Result<void, ApiError> check_text_buffer(const char* buffer, size_t capacity);
// The buffer rule in full: needed stored, status 5 when short, else the text and a NUL.
Result<void, ApiError> copy_text_out(std::string_view text, char* buffer, size_t capacity, size_t* out_len);

}  // namespace tovrek::ffi
