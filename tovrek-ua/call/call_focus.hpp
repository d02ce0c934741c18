#pragma once
// How a call meets conferences: whether the far end's Contact names a
// focus (and whether it takes UPDATE, read from the same message), this
// end's own isfocus mark, and the subscription to the focus's conference.
// A view over the call usage's tables, built for one step (calls.focus())
// and never kept.
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {

class FieldPresence;

class CallFocus {
 public:
  using Host = CallUsage;
  explicit CallFocus(CallUsage& calls) : state_(calls.tables()) {}

  // Whether the far end takes UPDATE and whether its Contact is a focus.
  void contact_isfocus(CallHandle call, const core::RawMessage& message);
  void contact_isfocus(CallHandle call, const core::RawMessage& message, const FieldPresence& present);

 private:
  CallUsage::State& state_;
};

inline CallFocus CallUsage::focus() { return CallFocus(*this); }

}  // namespace tovrek::ua
