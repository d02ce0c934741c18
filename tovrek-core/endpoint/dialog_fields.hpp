#pragma once
// The readers behind dialog creation and update: each reads one thing of a
// message and answers it or the DialogError that names what is wrong.
#include <optional>
#include <string_view>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-core/endpoint/dialog_error.hpp"
#include "tovrek-core/header/cseq.hpp"
#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::core {

class RawMessageView;

namespace dialog_fields {

// The single Call-ID, trimmed of SP, HTAB, CR and LF.
Result<std::string_view, DialogError> call_id(const RawMessageView& m);
// The single From or To field as a name-addr. An address whose URI does not
// read is reported as a URI error.
Result<NameAddr, DialogError> address(const RawMessageView& m, KnownName which);
Result<CSeq, DialogError> cseq(const RawMessageView& m);
// The first Contact's URI; none without Contact. A lone "*" is no target;
// "*" beside other elements is malformed.
Result<std::optional<Uri>, DialogError> remote_target(const RawMessageView& m);
// Every Record-Route element's URI, in message order; each must be written
// in angle brackets.
Result<std::vector<Uri>, DialogError> record_route(const RawMessageView& m);

}  // namespace dialog_fields
}  // namespace tovrek::core
