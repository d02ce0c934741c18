#include "tovrek-ffi/runtime/versioned.hpp"

#include <algorithm>
#include <cstring>

namespace tovrek::ffi {

Result<size_t, ApiError> VersionedStruct::checked_size(const void* caller) const {
  if (caller == nullptr) return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is null", c_name));
  const size_t size = declared_size(caller);
  if (size < oldest) {
    return make_unexpected(api_error(TovrekStatus::UnsupportedVersion,
                                     "{} says it is {} bytes and this build needs at least {}", c_name, size, oldest));
  }
  if (size > kMaxStructBytes) {
    return make_unexpected(api_error(TovrekStatus::UnsupportedVersion,
                                     "{} says it is {} bytes, which is not a size any version of it has", c_name,
                                     size));
  }
  return size;
}

Result<void, ApiError> VersionedStruct::read(const void* caller, void* copy) const {
  auto size = checked_size(caller);
  if (!size) return make_unexpected(std::move(size.error()));
  size_t n = std::min(*size, current);
  std::memset(copy, 0, current);
  std::memcpy(copy, caller, n);
  std::memcpy(copy, &n, sizeof n);
  if (*size > current) {
    const auto* tail = static_cast<const uint8_t*>(caller) + current;
    size_t unknown = *size - current;
    if (std::any_of(tail, tail + unknown, [](uint8_t b) { return b != 0; })) {
      return make_unexpected(api_error(
          TovrekStatus::NotSupported,
          "{} carries {} bytes this build does not know, and they are not zero, so something was set that nothing "
          "here reads",
          c_name, unknown));
    }
  }
  return {};
}

Result<void, ApiError> VersionedStruct::write_back(void* caller, void* copy) const {
  auto size = checked_size(caller);
  if (!size) return make_unexpected(std::move(size.error()));
  size_t n = std::min(*size, current);
  std::memcpy(copy, &n, sizeof n);
  std::memcpy(caller, copy, n);
  if (*size > current) std::memset(static_cast<uint8_t*>(caller) + current, 0, *size - current);
  return {};
}

}  // namespace tovrek::ffi
