#pragma once
// Size-first structs. Each struct that crosses the ABI starts with a
// pointer-sized `size` and has an oldest and a current size: an older caller's
// struct reads with its newer members as 0, a newer caller's struct is
// accepted while the bytes this build does not know are zero.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

// No version of any struct is larger than this.
inline constexpr size_t kMaxStructBytes = 65536;

struct VersionedStruct {
  std::string_view c_name;  // how messages name it
  size_t oldest;
  size_t current;

  // The caller's declared size after the null and size checks.
  Result<size_t, ApiError> checked_size(const void* caller) const;
  // Copies the caller's struct over a zeroed `copy` of `current` bytes; the
  // copy's size becomes min(size, current).
  Result<void, ApiError> read(const void* caller, void* copy) const;
  // Copies min(size, current) bytes of `copy` back (its size set to that
  // count) and zeroes the caller's bytes past `current`.
  Result<void, ApiError> write_back(void* caller, void* copy) const;
};

// Every size-first struct and its sizes.
namespace versioned {
inline constexpr VersionedStruct kCallConfig{"tovrek_call_config", 152, 160};
inline constexpr VersionedStruct kMediaPacket{"tovrek_media_packet", 64, 64};
inline constexpr VersionedStruct kRecordingOptions{"tovrek_recording_options", 32, 32};
inline constexpr VersionedStruct kTransmit{"tovrek_transmit", 88, 88};
inline constexpr VersionedStruct kStackConfig{"tovrek_stack_config", 368, 432};
inline constexpr VersionedStruct kAccountConfig{"tovrek_account_config", 392, 496};
inline constexpr VersionedStruct kAbiVersion{"tovrek_abi_version", 24, 24};
inline constexpr VersionedStruct kCapabilities{"tovrek_capabilities", 24, 24};
inline constexpr VersionedStruct kCodecInfo{"tovrek_codec_info", 32, 32};
inline constexpr VersionedStruct kNetworkTestConfig{"tovrek_network_test_config", 48, 48};
inline constexpr VersionedStruct kPresence{"tovrek_presence", 32, 32};
inline constexpr VersionedStruct kSubscribeConfig{"tovrek_subscribe_config", 88, 88};
inline constexpr VersionedStruct kWatchedDialog{"tovrek_watched_dialog", 32, 32};
inline constexpr VersionedStruct kConference{"tovrek_conference", 32, 32};
inline constexpr VersionedStruct kConferenceUser{"tovrek_conference_user", 24, 24};
}  // namespace versioned

// The size a caller's struct declares in its leading field.
inline size_t declared_size(const void* caller) {
  size_t size = 0;
  std::memcpy(&size, caller, sizeof size);
  return size;
}

// A full current-size copy of the caller's struct of type T.
template <class T>
Result<T, ApiError> read_versioned(const VersionedStruct& shape, const T* caller) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (sizeof(T) != shape.current) throw std::logic_error("versioned struct shape does not match its type");
  // Read into the answer itself: the struct is not copied again on the way out.
  Result<T, ApiError> copy;
  // A struct of this build's own size passes every check as it is: nothing to
  // zero, nothing past it to look at.
  if (caller != nullptr && declared_size(caller) == shape.current) {
    std::memcpy(&*copy, caller, sizeof(T));
    return copy;
  }
  auto read = shape.read(caller, &*copy);
  if (!read) return make_unexpected(std::move(read.error()));
  return copy;
}

template <class T>
Result<void, ApiError> write_back_versioned(const VersionedStruct& shape, T* caller, T& copy) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (sizeof(T) != shape.current) throw std::logic_error("versioned struct shape does not match its type");
  // As read_versioned's: the caller's struct takes the whole copy, its size too.
  if (caller != nullptr && declared_size(caller) == shape.current) {
    const size_t size = shape.current;
    std::memcpy(&copy, &size, sizeof size);
    std::memcpy(caller, &copy, sizeof(T));
    return {};
  }
  return shape.write_back(caller, &copy);
}

}  // namespace tovrek::ffi
