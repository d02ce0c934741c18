#pragma once
// The body of every offer a call sends inside its dialog: on a recording
// session the SDP travels with the call's current metadata document.
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/call/records.hpp"

namespace tovrek::ua {

// No Require here: siprec was agreed by the INVITE that set the call up.
Result<void, Error> set_offer_body(core::DialogRequestTemplate& t, const CallRecord& call, std::string_view sdp);

}  // namespace tovrek::ua
