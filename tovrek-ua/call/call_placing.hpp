#pragma once
// What a usage that places calls of its own (a consultation leg, a referred
// call) asks of the call usage: the call placed as a host's would be, and a
// consultation leg linked to the call it consults for.
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class UsageContext;
struct CallRequest;

class CallPlacing {
 public:
  // Checks the request, files the call in Calling and sends its INVITE; a
  // refusal leaves no call. The pump runs once before it returns the id.
  virtual Result<CallHandle, Error> send_invite(UsageContext& ctx, AccountId account, CallRequest&& request,
                                                Instant now) = 0;
  // Links (none unlinks) a consultation leg to the call it consults for.
  virtual void set_consultation(CallHandle leg, std::optional<CallHandle> call) = 0;

 protected:
  CallPlacing() = default;
  CallPlacing(const CallPlacing&) = default;
  CallPlacing& operator=(const CallPlacing&) = default;
  ~CallPlacing() = default;
};

}  // namespace tovrek::ua
