// The re-offers of a recording session that the media side asks for: a new
// metadata document when what is recorded changes, a new SDP when the
// recording streams change.
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/descriptions.hpp"
#include "tovrek-ua/call/recording/body.hpp"
#include "tovrek-ua/call/recording/offer.hpp"

namespace tovrek::ua {

// The recording metadata alone decides the form of the body: without it the SDP goes out as a
// plain application/sdp body, with it as one part of a multipart. When the multipart cannot be
// written, the template's body is left as it was.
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

// Keeps the SDP side of the call as it stands, the hold included, and replaces only the metadata
// document. An error after the document is stored does not put the old one back.
Result<void, Error> CallReoffers::reinvite_for_recording(UsageContext& ctx, CallHandle call,
                                                         const RecordingMetadata& metadata, Instant now) {
  // Written before the call is looked up or changed, so metadata the writer refuses leaves the
  // stored document in place.
  auto written = RecordingMetadataWriter::write(metadata);
  if (!written) return make_unexpected(Error(error::Recording{written.error()}));
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  // Only a call that already carries metadata can have it replaced; this does not turn an ordinary
  // call into a recording one.
  if (!record.addressing.recording_metadata) return make_unexpected(Error(error::WrongState{record.state}));
  // Stored before the checks: a change that has to wait still sends this
  // document with the next offer.
  record.addressing.recording_metadata = std::make_shared<const std::string>(std::move(*written));
  // An offer of either side still open, or an answer still due in the ACK, rules out a new offer
  // now.
  if (record.offer_answer.pending_offer || record.offer_answer.held_offer || record.offer_answer.answer_in_ack)
    return make_unexpected(Error(error::ChangeInProgress{}));
  if (auto route = calls_.check_session_change(call); !route) return make_unexpected(route.error());
  std::optional<core::sdp::SessionDescription> offer = next_local_offer(record, record.offer_answer.held);
  if (!offer) return make_unexpected(Error(error::NoSession{}));
  // A copy, so the fields passed on do not depend on the call's record staying unchanged during
  // build_reoffer.
  const HeaderList extra = record.addressing.app_headers;
  return build_reoffer(ctx, call, std::move(*offer), ReofferFlags{record.offer_answer.held, false, ChangePurpose::Hold}, extra, now);
}

Result<void, Error> CallReoffers::reoffer_recording(UsageContext& ctx, CallHandle call,
                                                    const core::sdp::SessionDescription& sdp, Instant now) {
  using core::sdp::Direction;
  if (auto route = calls_.check_session_change(call); !route) return make_unexpected(route.error());
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  core::sdp::SessionDescription offer = sdp;
  // The origin version must rise with each offer. With 7 as the highest used, an offer at 5 or 7
  // goes out as 8, while one at 9 keeps its 9. At UINT64_MAX the version stays there, since adding
  // one would wrap to 0.
  if (offer.origin.session_version <= record.offer_answer.sdp_version)
    offer.origin.session_version =
        record.offer_answer.sdp_version == UINT64_MAX ? UINT64_MAX : record.offer_answer.sdp_version + 1;
  record.offer_answer.sdp_version = offer.origin.session_version;

  // A hold when every stream that was sending at the start has stopped;
  // the directions go out as the media side wrote them.
  size_t looked_at = 0;
  // Starts true and is cleared by one counted stream whose direction is neither SendOnly nor
  // Inactive. From SendRecv and SendOnly at the start, an offer with both SendOnly counts one
  // stream and is a hold.
  bool hold = true;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const core::sdp::MediaDescription& m = offer.media[i];
    // Port 0 marks a stream as switched off in SDP, so its direction says nothing about a hold.
    if (m.port == 0) continue;
    // Streams are matched to the first description by position. One added since then has no entry
    // there and counts as having started SendRecv.
    const Direction initial = i < record.offer_answer.initial_directions.size()
                                  ? record.offer_answer.initial_directions[i]
                                  : Direction::SendRecv;
    // A stream that began SendOnly or Inactive looks held from the start, so it cannot show that a
    // hold was made.
    if (initial == Direction::SendOnly || initial == Direction::Inactive) continue;
    ++looked_at;
    const Direction now_direction = m.direction(offer);
    if (now_direction != Direction::SendOnly && now_direction != Direction::Inactive) hold = false;
  }
  const HeaderList extra = record.addressing.app_headers;
  // With no stream counted, `hold` is still true from its start value; the count keeps such an
  // offer, for example one with every port 0, from passing as a hold.
  return build_reoffer(ctx, call, std::move(offer), ReofferFlags{looked_at > 0 && hold, false, ChangePurpose::Media}, extra, now);
}

}  // namespace tovrek::ua
