#pragma once
// One event a stack raised, copied while its callback ran (the texts and
// records the event points at live only for the callback), as the hosts of
// the tests keep them.
#include <cstdint>
#include <string>

#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::testing {

struct HostEvent {
  uint32_t kind = 0;
  TovrekHandle account = TOVREK_HANDLE_NONE;
  TovrekRegistrationEvent registration{};
  uint32_t record = 0;  // kind 55
  std::string name;     // kind 55
  std::string targets;  // kind 56
  TovrekHandle call = TOVREK_HANDLE_NONE;
  // Kinds 15, 20, 30, 31, 35 and 52: the subscription, announcement or
  // message send the event names, with its state or status.
  TovrekHandle named = TOVREK_HANDLE_NONE;
  uint32_t state = 0;        // kinds 15 and 30: the subscription's; kind 52: basic
  uint32_t status_code = 0;  // kinds 27 and 35
  uint32_t call_status = 0;  // kinds 4, 9 and 14: the status the call's event names
  uint32_t end_reason = 0;   // kind 14
  uint32_t digit = 0;        // kind 27
  uint32_t presence_kind = 0;
  std::string note;          // kind 52
  // Kind 47 with its texts copied (the pointers cleared), and kind 3's verdict.
  TovrekVerificationEvent verification{};
  std::string certificate_url;
  std::string orig;
  uint32_t call_verification = 0;
  // Kinds 17 to 26 and 32: the media payload without its pointers, and the
  // reason of a failure.
  TovrekMediaEvent media{};
  std::string media_reason;
};

// The copy of `event` a host keeps.
HostEvent host_event(const TovrekEvent& event);

}  // namespace tovrek::testing
