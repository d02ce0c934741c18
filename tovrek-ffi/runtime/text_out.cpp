#include "tovrek-ffi/runtime/text_out.hpp"

#include <cstdint>
#include <cstring>

namespace tovrek::ffi {

Result<void, ApiError> check_text_buffer(const char* buffer, size_t capacity) {
  if (buffer == nullptr && capacity != 0) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "buffer is null and capacity is not zero"));
  }
  return {};
}

Result<void, ApiError> copy_text_out(std::string_view text, char* buffer, size_t capacity, size_t* out_len) {
  if (auto checked = check_text_buffer(buffer, capacity); !checked) return checked;
  size_t needed = text.size() == SIZE_MAX ? SIZE_MAX : text.size() + 1;
  if (out_len != nullptr) *out_len = needed;
  if (capacity < needed) {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall, "{} bytes are needed to hold this and {} were given",
                                     needed, capacity));
  }
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return {};
}

}  // namespace tovrek::ffi
