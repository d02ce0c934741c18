#pragma once
// The decision log as JSON: the whole log for the stack's diagnostics, or
// one call's record. No white space; members in a fixed order.
#include <string>
#include <string_view>

#include "tovrek-core/diag/record.hpp"

namespace tovrek::core {

// {"records_dropped":N,"records":[stack-wide record, then each call's, least
// recently used first]}.
std::string diagnostics_json(const DecisionLog& log);
// {"call_id":...,"dropped":N,"decisions":[...]}; call_id null stack-wide.
std::string record_json(const DiagnosticRecord& record);
// Appends the text as a JSON string; its bytes read as UTF-8 (an invalid
// sequence becomes U+FFFD).
void write_json_string(std::string& out, std::string_view text);

}  // namespace tovrek::core
