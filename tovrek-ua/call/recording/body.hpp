#pragma once
// The body of an offer to a recording server: the SDP and the recording
// metadata document as multipart/mixed (RFC 7866), written and read back.
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/multipart.hpp"
#include "tovrek-ua/call/recording/metadata.hpp"

namespace tovrek::ua {

inline constexpr std::string_view kRecordingMetadataType = "application/rs-metadata+xml";

// The Content-Type value and the body: the SDP part, then the metadata part
// with Content-Disposition recording-session.
Result<core::WrittenMultipart, core::MultipartError> recording_multipart_body(std::string_view sdp,
                                                                              std::string_view metadata);

struct RecordingBody {
  RecordingMetadata metadata;
  ByteSpan sdp;  // the SDP part's body, inside the message
};

// The metadata and SDP parts of a received recording offer. The metadata part
// is the top-level part marked recording-session, else the first part typed
// application/rs-metadata+xml, else application/rs-metadata.
Result<RecordingBody, RecordingMetadataError> read_recording_multipart(const core::RawMessage& request);

}  // namespace tovrek::ua
