#include "tovrek-ffi/runtime/status.hpp"

#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi {
namespace {

struct StatusNames {
  const char* text;
  const char* variant;
};

constexpr StatusNames kStatusNames[] = {
    {"ok", "Ok"},
    {"invalid argument", "InvalidArgument"},
    {"invalid handle", "InvalidHandle"},
    {"stale handle", "StaleHandle"},
    {"unsupported version", "UnsupportedVersion"},
    {"buffer too small", "BufferTooSmall"},
    {"busy", "Busy"},
    {"exhausted", "Exhausted"},
    {"panic", "Panic"},
    {"wrong state", "WrongState"},
    {"not sent", "NotSent"},
    {"not supported in this build", "NotSupported"},
    {"stream broken", "StreamBroken"},
    {"no such device", "NoSuchDevice"},
    {"device unusable", "DeviceUnusable"},
    {"device timed out", "DeviceTimedOut"},
    {"limit reached", "LimitReached"},
    {nullptr, nullptr},
    {"refused by security policy", "SecurityPolicy"},
    {"recording failed", "RecordingFailed"},
    {"not negotiated", "NotNegotiated"},
    {"not a focus", "NotAFocus"},
    {"transport down", "TransportDown"},
    {"conference refused", "ConferenceRefused"},
    {"clock behind", "ClockBehind"},
    {"certificate refused", "CertificateRefused"},
    {"unreachable address", "UnreachableAddress"},
};

constexpr size_t kStatusCount = sizeof kStatusNames / sizeof kStatusNames[0];

const StatusNames* names_of(uint32_t code) {
  if (code >= kStatusCount || kStatusNames[code].text == nullptr) return nullptr;
  return &kStatusNames[code];
}

// The static text of a status code; null for a code without one.
const char* status_name(uint32_t status) {
  const StatusNames* n = names_of(status);
  return n ? n->text : nullptr;
}

}  // namespace

std::string_view variant_name(TovrekStatus status) {
  const StatusNames* n = names_of(to_code(status));
  return n ? n->variant : "";
}

std::string_view status_text(TovrekStatus status) {
  const StatusNames* n = names_of(to_code(status));
  return n ? n->text : "";
}

std::string to_string(TovrekStatus status) { return std::string(variant_name(status)); }

std::string to_string(const ApiError& error) { return error.message; }

}  // namespace tovrek::ffi

extern "C" TOVREK_API const char* tovrek_status_name(uint32_t status) { return tovrek::ffi::status_name(status); }
