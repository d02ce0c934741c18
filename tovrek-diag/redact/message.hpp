#pragma once
// Pseudonym mode for whole SIP messages written by the SIP trace.
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-diag/redact/pseudonym.hpp"
#include "tovrek-diag/redact/redact.hpp"

namespace tovrek::diag {

// A parsed name-addr with its display name, URI and parameter values pseudonymised.
std::string redact_name_addr(const core::NameAddr& address, Redactor& redactor);
// One header value holding a single name-addr or addr-spec.
std::string redact_name_addr_value(std::string_view value, Redactor& redactor);
// The next element of a Route or Record-Route value, rewritten; none at the end.
std::optional<std::string> redact_route_entry(core::ListSplitter& list, Redactor& redactor);
// The whole message rewritten; NotParsed when its head does not parse.
Result<Bytes, NotParsed> redact_sip_message(Redactor& redactor, ByteSpan message);

}  // namespace tovrek::diag
