// What the media side sets on the request of a call: its offer, and for a call
// it records to a server, the metadata.
#include "tovrek-ua/call/request.hpp"

namespace tovrek::ua {

CallRequest CallRequest::with_sdp(CallRequest request, SharedText sdp) {
  request.sdp = std::move(sdp);
  request.description.reset();
  return request;
}

CallRequest CallRequest::with_offer(CallRequest request, PlacedOffer offer) {
  request.sdp = std::move(offer.text);
  request.description = std::move(offer.description);
  return request;
}

PlacedOffer PlacedOffer::written(core::sdp::SessionDescription description) {
  auto text = std::make_shared<const std::string>(description.to_string());
  return PlacedOffer{std::move(text), std::move(description)};
}

Result<CallRequest, Error> CallRequest::with_recording_metadata(CallRequest request, const RecordingMetadata& metadata) {
  auto written = RecordingMetadataWriter::write(metadata);
  if (!written) return make_unexpected(Error(error::Recording{written.error()}));
  request.recording_metadata = std::make_shared<const std::string>(std::move(*written));
  return request;
}

}  // namespace tovrek::ua
