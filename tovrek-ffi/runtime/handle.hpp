#pragma once
// The 64-bit handles the host holds: bits 0-23 slot index, 24-31 stack tag,
// 32-35 kind, 36-63 generation. A generation of 0 or a kind of 9 or more is
// not a handle of this library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

enum class HandleKind : uint8_t {
  Stack = 0,
  Account = 1,
  Call = 2,
  CallMedia = 3,
  Subscription = 4,
  AnnouncedCall = 5,
  PendingDialog = 6,  // a dialog waiting to be resolved
  MessageSend = 7,
  LocalConference = 8,
};

inline constexpr uint32_t kHandleKindCount = 9;
// Slot indices and table entries: at most 2^24.
inline constexpr uint32_t kIndexLimit = 1u << 24;
// Generations are below 2^28; one that reaches kLastGeneration is never reused.
inline constexpr uint32_t kGenerationLimit = 1u << 28;
inline constexpr uint32_t kLastGeneration = kGenerationLimit - 1;

// "a stack", "an account", ... as messages name a kind.
std::string_view handle_kind_text(HandleKind kind);
std::string to_string(HandleKind kind);

struct HandleFields {
  uint32_t index = 0;
  uint8_t tag = 0;
  uint8_t kind = 0;  // raw 4 bits: may be 9..15 for a value that is no handle
  uint32_t generation = 0;

  // A generation and a kind this library mints.
  bool is_handle() const { return generation != 0 && kind < kHandleKindCount; }
  HandleKind handle_kind() const { return static_cast<HandleKind>(kind); }
};

constexpr TovrekHandle encode_handle(uint32_t generation, HandleKind kind, uint8_t tag, uint32_t index) {
  return (static_cast<uint64_t>(generation & kLastGeneration) << 36) | (static_cast<uint64_t>(kind) << 32) |
         (static_cast<uint64_t>(tag) << 24) | (index & (kIndexLimit - 1));
}

constexpr HandleFields decode_handle(TovrekHandle handle) {
  return HandleFields{static_cast<uint32_t>(handle & 0xFFFFFF), static_cast<uint8_t>((handle >> 24) & 0xFF),
                      static_cast<uint8_t>((handle >> 32) & 0xF), static_cast<uint32_t>(handle >> 36)};
}

// The refusals a handle gets.
ApiError not_a_handle();
ApiError wrong_handle_kind(HandleKind kind);
ApiError minted_by_another_stack();
ApiError handle_gone();
ApiError inside_stack_frame();

// check_handle_kind's refusal, once one of its checks failed.
[[gnu::cold]] std::optional<ApiError> handle_kind_refused(const HandleFields& fields, HandleKind expected);

// The checks every lookup starts with: a handle at all, and of `expected` kind.
inline std::optional<ApiError> check_handle_kind(const HandleFields& fields, HandleKind expected) {
  if (fields.is_handle() && fields.handle_kind() == expected) [[likely]]
    return std::nullopt;
  return handle_kind_refused(fields, expected);
}

}  // namespace tovrek::ffi
