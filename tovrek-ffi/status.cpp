#include "tovrek-ffi/include/tovrek.h"

namespace {

constexpr const char* kStatusNames[] = {
    "ok",
    "invalid argument",
    "invalid handle",
    "stale handle",
    "unsupported version",
    "buffer too small",
    "busy",
    "exhausted",
    "panic",
    "wrong state",
    "not sent",
    "not supported in this build",
    "stream broken",
    "no such device",
    "device unusable",
    "device timed out",
    "limit reached",
    nullptr,
    "refused by security policy",
    "recording failed",
    "not negotiated",
    "not a focus",
    "transport down",
    "conference refused",
    "clock behind",
    "certificate refused",
    "unreachable address",
};

}  // namespace

extern "C" TOVREK_API const char* tovrek_status_name(uint32_t status) {
  if (status >= sizeof kStatusNames / sizeof kStatusNames[0]) return nullptr;
  return kStatusNames[status];
}
