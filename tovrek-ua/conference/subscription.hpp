#pragma once
// A subscription to a focus's conference package: the request a call asks
// for, and what one NOTIFY's body does to the held picture.
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/conference/held.hpp"
#include "tovrek-ua/subscription/subscription_types.hpp"

namespace tovrek::ua {

struct ConferenceSubscription {
  // The conference package of `focus` with its Accept, 3600 s.
  static SubscribeRequest request(core::Uri focus);
  // None for a NOTIFY without a body; a body that is not conference-info,
  // or cannot be read, is an error and changes nothing.
  static Result<std::optional<ConferenceUpdate>, ConferenceInfoError> apply(HeldConference& held,
                                                                           const core::RawMessage& notify);
};

}  // namespace tovrek::ua
