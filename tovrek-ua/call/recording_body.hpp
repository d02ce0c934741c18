#pragma once
// The body of an offer to a recording server: the SDP and the recording
// metadata document as multipart/mixed (RFC 7866).
#include <string>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/multipart.hpp"

namespace tovrek::ua {

// The Content-Type value and the body.
Result<core::WrittenMultipart, core::MultipartError> recording_multipart_body(std::string_view sdp,
                                                                              std::string_view metadata);

}  // namespace tovrek::ua
