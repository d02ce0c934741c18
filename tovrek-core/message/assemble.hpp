#pragma once
// Turning a RequestTemplate into the entries of an outgoing request, with
// what the endpoint owns: Via with its branch, Max-Forwards, the From tag, a
// Call-ID when the template has none, CSeq, its own Supported, then the
// route, the Contact, the template's fields and the body.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/build_error.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {

// A field the endpoint adds itself (credentials, say); a template field of
// the same name is then dropped.
struct ExtraField {
  HeaderName name;
  std::string value;
};

// What the endpoint decided for this request.
struct RequestStamp {
  std::string via;                       // the whole Via value, branch included
  std::string from_tag;                  // appended when the template's From has none
  std::string call_id;                   // used when the template has none
  uint32_t cseq = 1;
  std::optional<std::string> supported;  // the endpoint's own Supported, when it writes one
  std::vector<ExtraField> extra;         // after Contact, before the template's fields
};

// The entries borrow the template's texts and the stamp's: both must
// outlive the write. Refuses a template without To, then without From.
Result<OutgoingRequest, BuildError> assemble_request(const RequestTemplate& tmpl, const RequestStamp& stamp,
                                                     std::span<const HeaderName> leave_out = {});

}  // namespace tovrek::core
