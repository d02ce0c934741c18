#pragma once
// Status codes as the library uses them inside, and the error a refused
// operation carries until its export returns.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tovrek-base/format.hpp"
#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi {

// The same numbers as the TOVREK_STATUS_ constants; 17 is not used.
enum class TovrekStatus : uint32_t {
  Ok = 0,
  InvalidArgument = 1,
  InvalidHandle = 2,
  StaleHandle = 3,
  UnsupportedVersion = 4,
  BufferTooSmall = 5,
  Busy = 6,
  Exhausted = 7,
  Panic = 8,
  WrongState = 9,
  NotSent = 10,
  NotSupported = 11,
  StreamBroken = 12,
  NoSuchDevice = 13,
  DeviceUnusable = 14,
  DeviceTimedOut = 15,
  LimitReached = 16,
  SecurityPolicy = 18,
  RecordingFailed = 19,
  NotNegotiated = 20,
  NotAFocus = 21,
  TransportDown = 22,
  ConferenceRefused = 23,
  ClockBehind = 24,
  CertificateRefused = 25,
  UnreachableAddress = 26,
};

constexpr uint32_t to_code(TovrekStatus s) { return static_cast<uint32_t>(s); }

// The variant's name ("InvalidArgument"), as refusal log lines print it.
std::string_view variant_name(TovrekStatus status);
// The text of tovrek_status_name ("invalid argument").
std::string_view status_text(TovrekStatus status);
// Text form: the variant name.
std::string to_string(TovrekStatus status);

// A refused operation: a status other than Ok and one sentence naming the
// argument or field at fault.
struct ApiError {
  TovrekStatus status = TovrekStatus::InvalidArgument;
  std::string message;

  ApiError() = default;
  ApiError(TovrekStatus s, std::string m) : status(s), message(std::move(m)) {}

  bool operator==(const ApiError&) const = default;
};

std::string to_string(const ApiError& error);

// ApiError with a formatted message: api_error(TovrekStatus::InvalidArgument, "{} is null", name).
template <class... Args>
ApiError api_error(TovrekStatus status, fmt::format_string<Args...> format, Args&&... args) {
  return ApiError(status, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tovrek::ffi
