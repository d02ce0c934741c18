/*
 * Sets the body of an offer: plain SDP when the call has no recording metadata, otherwise a
 * multipart of both. If the multipart cannot be written, the error returns before the template is
 * touched.
 */
#include "tovrek-ua/call/recording/offer.hpp"

#include <memory>
#include <utility>

#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/recording/body.hpp"

namespace tovrek::ua {

Result<void, Error> set_offer_body(core::DialogRequestTemplate& t, const CallRecord& call, std::string_view sdp) {
  if (!call.addressing.recording_metadata) {
    t.body("application/sdp", std::make_shared<const Bytes>(sdp.begin(), sdp.end()));
    return {};
  }
  auto body = recording_multipart_body(sdp, *call.addressing.recording_metadata);
  if (!body) return make_unexpected(Error(error::Recording{RecordingMetadataError::of_multipart(body.error())}));
  t.body(body->content_type, std::make_shared<const Bytes>(std::move(body->body)));
  return {};
}

}  // namespace tovrek::ua
