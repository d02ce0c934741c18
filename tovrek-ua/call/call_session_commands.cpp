// The host's commands on a running call's session: hold and resume, the
// media side's new descriptions, a recording session's re-offers, and the
// answer to an offer of the far end (kept for the host, or awaiting its
// answer in a PRACK or an ACK) or the refusal of a kept one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_session_changes.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/descriptions.hpp"
#include "tovrek-ua/call/recording/metadata.hpp"
#include "tovrek-ua/call/renegotiate/offer_texts.hpp"

namespace tovrek::ua {
namespace {

using core::sdp::SessionDescription;

// The media side's description goes out at a version above every one this
// end sent before, which the record then keeps.
SessionDescription at_next_version(CallRecord& record, const SessionDescription& sdp) {
  SessionDescription offer = sdp;
  uint64_t& version = record.offer_answer.sdp_version;
  // With 5 kept, a description at version 3 goes out as 6 and one at 9 stays 9. At the largest
  // value the version stays put, since adding one would wrap it to 0.
  if (offer.origin.session_version <= version)
    offer.origin.session_version = version == UINT64_MAX ? UINT64_MAX : version + 1;
  // The reference writes straight into the record, before the offer is sent. An attempt refused
  // later leaves a gap in the versions and does not get its number used twice.
  version = offer.origin.session_version;
  return offer;
}

// Whether the call owes the far end an answer in a PRACK or an ACK.
bool owes_prack_or_ack_answer(const CallRecord& record) {
  // An ACK is owed only on a placed call that has been answered, has its dialog and has not yet
  // sent its ACK. An unanswered call can still owe an answer through pending_prack.
  const bool owes_ack = record.placed && !record.signalling.acknowledged && record.signalling.dialog &&
                        (record.state == CallState::Confirmed || record.state == CallState::Consulting);
  return record.signalling.pending_prack || owes_ack;
}

}  // namespace

// Hold and resume differ only in the flag handed to send_reinvite, whose result is returned
// unchanged, refusals included.
Result<void, Error> CallCommands::hold(CallHandle call, Instant now) {
  UsageContext ctx = context();
  return CallReoffers(usage()).send_reinvite(ctx, call, true, now);
}

Result<void, Error> CallCommands::resume(CallHandle call, Instant now) {
  UsageContext ctx = context();
  return CallReoffers(usage()).send_reinvite(ctx, call, false, now);
}

Result<void, Error> CallCommands::accept_session_change(CallHandle call, core::SharedBytes answer, Instant now) {
  CallUsage::State& state = usage().tables();
  auto found = state.calls.find(call);
  if (found == state.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  // A kept offer takes precedence: if the call also owes a PRACK or ACK answer, this answer goes
  // to the kept offer.
  const bool held_offer = record.offer_answer.held_offer.has_value();
  if (!held_offer && !owes_prack_or_ack_answer(record)) return make_unexpected(Error(error::WrongState{record.state}));
  // Has to precede the parse, which dereferences the pointer.
  if (!answer) return make_unexpected(Error(error::NoSession{}));
  UsageContext ctx = context();
  auto parsed = core::sdp::SessionDescription::parse(ByteSpan(*answer), ctx.sdp_limits());
  if (!parsed) return make_unexpected(Error(error::Sdp{parsed.error()}));
  CallSessionChanges changes(usage());
  // The parsed form and the host's own bytes travel together, so the text can go out as written
  // while the call keeps the description it stands for.
  if (held_offer) return changes.accept_held_offer(ctx, call, std::move(*parsed), std::move(answer), now);
  // The false says the text is the host's own and was not written from the parsed description. The
  // overload below passes true, because it generates the text itself.
  return changes.send_session_answer(ctx, call, std::move(*parsed), std::move(answer), false, now);
}

Result<void, Error> CallCommands::accept_session_change(CallHandle call, const core::sdp::SessionDescription& answer,
                                                        Instant now) {
  CallUsage::State& state = usage().tables();
  auto found = state.calls.find(call);
  if (found == state.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  UsageContext ctx = context();
  CallSessionChanges changes(usage());
  // There is no host text in this overload, so the answer has to be written from the description.
  if (record.offer_answer.held_offer) return changes.accept_held_offer(ctx, call, answer, std::nullopt, now);
  if (!owes_prack_or_ack_answer(record)) return make_unexpected(Error(error::WrongState{record.state}));
  return changes.send_session_answer(ctx, call, answer, written_bytes(answer), true, now);
}

Result<void, Error> CallCommands::renegotiate_media(CallHandle call, const SessionDescription& sdp, Instant now) {
  UsageContext ctx = context();
  if (auto route = usage().check_session_change(call); !route) return make_unexpected(route.error());
  // at() throws for an unknown call, so this line depends on the check above having passed.
  CallRecord& record = usage().tables().calls.at(call);
  SessionDescription offer = at_next_version(record, sdp);
  // The media side's directions are replaced by those of the call's present hold state. New media
  // on a held call therefore does not resume it.
  for (size_t i = 0; i < offer.media.size(); ++i)
    set_direction_attribute(offer.media[i], hold_direction(record, i, record.offer_answer.held));
  const HeaderList extra = record.addressing.app_headers;
  return CallReoffers(usage()).build_reoffer(
      ctx, call, std::move(offer), CallReoffers::ReofferFlags{record.offer_answer.held, false, ChangePurpose::Media},
      extra, now);
}

Result<void, Error> CallCommands::reject_session_change(CallHandle call, core::StatusCode status, Instant now,
                                                        std::optional<std::string_view> why) {
  UsageContext ctx = context();
  CallUsage::State& state = usage().tables();
  auto found = state.calls.find(call);
  if (found == state.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  if (!found->second.offer_answer.held_offer) return make_unexpected(Error(error::WrongState{found->second.state}));
  // The dereference is valid because the check above found an offer held. From here on the local
  // copy is what the response is built from, as the record and its index no longer have the offer.
  HeldOffer held = *take_held_offer(found->second, state);
  core::ResponseTemplate t(status);
  // Only a 488 carries a Warning, with the caller's reason if there is one and a fixed text
  // otherwise. For other statuses the reason is not used.
  if (status.code() == 488)
    t.header(core::KnownName::Warning, why ? refused_offer_warning(*why) : std::string(kUnreadableSdpWarning));
  if (Result<void, Error> sent = CallSessionChanges(usage()).send_held_answer(ctx, call, held, std::move(t), now);
      !sent)
    return sent;
  ctx.pump(now);
  return {};
}

Result<void, Error> CallCommands::reinvite_for_recording(CallHandle call, const RecordingMetadata& metadata,
                                                         Instant now) {
  UsageContext ctx = context();
  // Written before the call is looked up, so metadata that cannot be written fails without
  // changing anything.
  auto written = RecordingMetadataWriter::write(metadata);
  if (!written) return make_unexpected(Error(error::Recording{written.error()}));
  CallUsage::State& state = usage().tables();
  auto found = state.calls.find(call);
  if (found == state.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  // Only a call that already carries recording metadata can have it replaced. This method does not
  // turn an ordinary call into a recording one.
  if (!record.addressing.recording_metadata) return make_unexpected(Error(error::WrongState{record.state}));
  // Stored before the checks: a change that has to wait still sends this
  // document with the next offer.
  record.addressing.recording_metadata = std::make_shared<const std::string>(std::move(*written));
  // Any one of these blocks a new offer: one of our own in flight, one of the far end's waiting
  // for the host, or an answer still due in an ACK.
  if (record.offer_answer.pending_offer || record.offer_answer.held_offer || record.offer_answer.answer_in_ack)
    return make_unexpected(Error(error::ChangeInProgress{}));
  if (auto route = usage().check_session_change(call); !route) return make_unexpected(route.error());
  std::optional<SessionDescription> offer = next_local_offer(record, record.offer_answer.held);
  if (!offer) return make_unexpected(Error(error::NoSession{}));
  const HeaderList extra = record.addressing.app_headers;
  // The present hold state is passed along unchanged, so sending new metadata neither holds nor
  // resumes the call.
  return CallReoffers(usage()).build_reoffer(
      ctx, call, std::move(*offer), CallReoffers::ReofferFlags{record.offer_answer.held, false, ChangePurpose::Hold},
      extra, now);
}

Result<void, Error> CallCommands::reoffer_recording(CallHandle call, std::string_view sdp, Instant now) {
  UsageContext ctx = context();
  auto parsed = SessionDescription::parse(sdp, ctx.sdp_limits());
  if (!parsed) return make_unexpected(Error(error::Sdp{parsed.error()}));
  return reoffer_recording(call, *parsed, now);
}

Result<void, Error> CallCommands::reoffer_recording(CallHandle call, const SessionDescription& sdp, Instant now) {
  using core::sdp::Direction;
  UsageContext ctx = context();
  if (auto route = usage().check_session_change(call); !route) return make_unexpected(route.error());
  CallUsage::State& state = usage().tables();
  auto found = state.calls.find(call);
  if (found == state.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  // Unlike renegotiate_media, only the version is touched here. The hold state is then read from
  // the directions instead of being imposed on them.
  SessionDescription offer = at_next_version(record, sdp);

  // A hold when every stream that was sending at the start has stopped;
  // the directions go out as the media side wrote them.
  size_t looked_at = 0;
  // Starts true and is disproved by the first counted stream that still receives. With no stream
  // counted it would stay true for nothing, which is why looked_at must also be above zero.
  bool hold = true;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const core::sdp::MediaDescription& m = offer.media[i];
    // Port 0 marks a stream as switched off in SDP, so its direction says nothing about a hold.
    if (m.port == 0) continue;
    // A stream added after the start has no initial direction and is taken as sendrecv, so it
    // counts.
    const Direction initial = i < record.offer_answer.initial_directions.size()
                                  ? record.offer_answer.initial_directions[i]
                                  : Direction::SendRecv;
    // A stream that began as sendonly or inactive looks the same held or not, so it is left out.
    // If two streams began as sendrecv and sendonly and both are now sendonly, only the first
    // counts and the result is a hold. Were the first now recvonly, it would not be.
    if (initial == Direction::SendOnly || initial == Direction::Inactive) continue;
    ++looked_at;
    const Direction now_direction = m.direction(offer);
    if (now_direction != Direction::SendOnly && now_direction != Direction::Inactive) hold = false;
  }
  const HeaderList extra = record.addressing.app_headers;
  return CallReoffers(usage()).build_reoffer(
      ctx, call, std::move(offer), CallReoffers::ReofferFlags{looked_at > 0 && hold, false, ChangePurpose::Media},
      extra, now);
}

}  // namespace tovrek::ua
