// What the media side sets on the request of a call it records to a server.
#include "tovrek-ua/call/request.hpp"

namespace tovrek::ua {

CallRequest CallRequest::with_sdp(CallRequest request, SharedText sdp) {
  request.sdp = std::move(sdp);
  return request;
}

Result<CallRequest, Error> CallRequest::with_recording_metadata(CallRequest request, const RecordingMetadata& metadata) {
  auto written = RecordingMetadataWriter::write(metadata);
  if (!written) return make_unexpected(Error(error::Recording{written.error()}));
  request.recording_metadata = std::make_shared<const std::string>(std::move(*written));
  return request;
}

}  // namespace tovrek::ua
