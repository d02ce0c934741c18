#pragma once
// What the media side reads of a call's signalling while it writes the
// call's media: the stack answers from the user agent's call view, so the
// engine reads the agent without knowing it. Borrowed for one operation;
// nothing here sends or changes a call.
#include <cstdint>
#include <optional>

#include "tovrek-ua/call/identity.hpp"
#include "tovrek-ua/call/state.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {
struct CallRequest;
}  // namespace tovrek::ua

namespace tovrek::engine {

class CallFacts {
 public:
  // A missing call gives the fixed answer in brackets.
  virtual uint8_t state(ua::CallHandle call) const = 0;  // (255)
  virtual std::optional<ua::Hold> hold(ua::CallHandle call) const = 0;
  virtual std::optional<ua::CallIdentity> identity(ua::CallHandle call) const = 0;
  virtual uint8_t incoming(ua::CallHandle call) const = 0;  // 0 placed, 1 received (2)
  // A far end's offer waits for this end's answer in a PRACK (false).
  virtual bool has_remote_offer(ua::CallHandle call) const = 0;
  // The received INVITE names 100rel in Require or Supported (false).
  virtual bool requires_header(ua::CallHandle call) const = 0;
  // 1 over TLS or WSS, 0 over UDP, TCP or WS, 2 when no transport tells.
  virtual uint8_t signalling_secure(ua::CallHandle call) const = 0;
  // The same for a call not yet placed with `request` from `account`.
  virtual uint8_t signalling_secure(ua::AccountId account, const ua::CallRequest& request) const = 0;
  // The call's account, or a waiting referral's; none without either.
  virtual std::optional<ua::AccountId> account(ua::CallHandle call) const = 0;

 protected:
  ~CallFacts() = default;
};

}  // namespace tovrek::engine
