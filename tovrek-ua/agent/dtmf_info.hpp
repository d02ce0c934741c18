#pragma once
// DTMF carried by INFO: the keys a call still has to send, and the two body
// forms (application/dtmf-relay: "Signal=" and an optional "Duration="
// line; application/dtmf: the digit alone).
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/header/media_type.hpp"

namespace tovrek::ua {

// One key waiting to go out as its own INFO.
struct DtmfKey {
  uint32_t duration_ms = 100;
  char digit = 0;      // one of "0123456789*#ABCD"
  bool plain = false;  // application/dtmf rather than application/dtmf-relay
};

struct DtmfInfo {
  char digit = 0;  // 0-9, *, #, A-D
  std::optional<uint32_t> held_ms;
};

// Why a received DTMF INFO was not read: its body (answered 400) or its
// Content-Type (answered 415).
enum class DtmfBodyError : uint8_t { Malformed, UnreadableType };

inline constexpr uint32_t kLongestToneMs = 10000;
// Longer bodies are not read: a relay body is two short lines.
inline constexpr size_t kMaxDtmfBody = 256;

// The key `c` stands for, "a" to "d" upper-cased; none when a keypad has no
// such key.
std::optional<char> keypad_digit(char c);
// application/dtmf or application/dtmf-relay, ASCII case-insensitive.
bool is_dtmf_info_type(const core::MediaType& type);
// Reads a received DTMF INFO's body by its Content-Type value.
Result<DtmfInfo, DtmfBodyError> on_dtmf_info(std::string_view content_type, std::string_view body);

}  // namespace tovrek::ua
