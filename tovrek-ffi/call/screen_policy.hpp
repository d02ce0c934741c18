#pragma once
// The screening policy tovrek_stack_screen installs: the host's callback,
// the stack handle it was installed with and the host's user data, which the
// library never reads.
#include <optional>
#include <string_view>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ua/agent/admission.hpp"

namespace tovrek::ffi {

class HostScreenPolicy {
 public:
  HostScreenPolicy(TovrekScreenCallback callback, TovrekHandle stack, void* user_data)
      : callback_(callback), stack_(stack), user_data_(user_data) {}

  // None passes the INVITE; 200 passes, 400 to 699 refuse with that status,
  // and any other answer refuses with 500.
  std::optional<core::StatusCode> screen(std::optional<std::string_view> source, const core::RawMessage& invite) const;

  // The agent's form of the policy.
  ua::ScreenPolicy as_agent_policy() const;

 private:
  TovrekScreenCallback callback_;
  TovrekHandle stack_;
  void* user_data_;
};

}  // namespace tovrek::ffi
