#pragma once
// Why a URI text was refused.
#include <cstdint>
#include <string>

namespace tovrek::core {

enum class UriError : uint8_t {
  BadScheme,
  NoHost,
  BadHost,
  BadPort,
  UnclosedIpv6,
  NotUtf8,
  NotSip,  // raised by callers that need sip: or sips:, never by the reader
  TooLong,
  IllegalByte,
};

std::string to_string(UriError error);

}  // namespace tovrek::core
