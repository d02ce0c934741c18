#pragma once
// Text forms of the agent's events and of the records and enumerations they
// carry. The engine's log lines print only an event's kind name and the
// numbers of its call and account, never a whole form.
#include <concepts>

#include "tovrek-base/text_form.hpp"
#include "tovrek-core/endpoint/event_text.hpp"
#include "tovrek-identity/verify/verification_text.hpp"
#include "tovrek-ua/event.hpp"

namespace tovrek::ua {

void write_text_form(TextForm& f, const RegistrarInfo& v);
void write_text_form(TextForm& f, const Announcement& v);
void write_text_form(TextForm& f, const CallIdentity& v);
void write_text_form(TextForm& f, const CallerIdentity& v);
void write_text_form(TextForm& f, const Party& v);
void write_text_form(TextForm& f, const RemoteParty& v);
void write_text_form(TextForm& f, const Diversion& v);
void write_text_form(TextForm& f, const HistoryEntry& v);
void write_text_form(TextForm& f, const Privacy& v);
void write_text_form(TextForm& f, const Reason& v);
void write_text_form(TextForm& f, const ReasonProtocol& v);
void write_text_form(TextForm& f, const CallerVerification& v);
void write_text_form(TextForm& f, const VerificationStatus& v);
void write_text_form(TextForm& f, const Answering& v);
void write_text_form(TextForm& f, const AnswerModeField& v);
void write_text_form(TextForm& f, const AnswerMode& v);
void write_text_form(TextForm& f, const Hold& v);
void write_text_form(TextForm& f, const DialogInfo& v);
void write_text_form(TextForm& f, const WatchedDialog& v);
void write_text_form(TextForm& f, const Participant& v);
void write_text_form(TextForm& f, const Presence& v);
void write_text_form(TextForm& f, const Tuple& v);
void write_text_form(TextForm& f, const Contact& v);
void write_text_form(TextForm& f, const Note& v);
void write_text_form(TextForm& f, const Person& v);
void write_text_form(TextForm& f, const Activity& v);
void write_text_form(TextForm& f, const PublishRequest& v);
void write_text_form(TextForm& f, const Document& v);
void write_text_form(TextForm& f, const Query& v);

void write_text_form(TextForm& f, RegistrationFailure v);
void write_text_form(TextForm& f, CallState v);
void write_text_form(TextForm& f, CallEndReason v);
void write_text_form(TextForm& f, SubscriptionState v);
void write_text_form(TextForm& f, SubscriptionEndReason v);
void write_text_form(TextForm& f, ConferenceUpdate v);
void write_text_form(TextForm& f, PublishKind v);
void write_text_form(TextForm& f, PublishFailure v);
void write_text_form(TextForm& f, VerificationOutcome v);
void write_text_form(TextForm& f, HistoryTargetKind v);
void write_text_form(TextForm& f, Scope v);
void write_text_form(TextForm& f, Side v);
void write_text_form(TextForm& f, DialogPhase v);
void write_text_form(TextForm& f, EndCause v);
void write_text_form(TextForm& f, Basic v);
void write_text_form(TextForm& f, LifecycleState v);
void write_text_form(TextForm& f, RecoveryRung v);
void write_text_form(TextForm& f, RecoveryFailure v);
void write_text_form(TextForm& f, LocateFailure v);
void write_text_form(TextForm& f, RecordType v);

namespace probe_outcome {
void write_text_form(TextForm& f, const Answered& v);
void write_text_form(TextForm& f, const TimedOut& v);
void write_text_form(TextForm& f, const TransportFailed& v);
}  // namespace probe_outcome

namespace publication_event {
void write_text_form(TextForm& f, const Published& v);
void write_text_form(TextForm& f, const Removed& v);
void write_text_form(TextForm& f, const Expired& v);
void write_text_form(TextForm& f, const Challenged& v);
void write_text_form(TextForm& f, const Failed& v);
}  // namespace publication_event

// Events convert from any of their kinds, so the overload takes exactly an
// Event and no value that would convert to one.
void write_event(TextForm& f, const Event& event);
template <std::same_as<Event> T>
void write_text_form(TextForm& f, const T& event) {
  write_event(f, event);
}
// The text form, e.g. "CallForked { call: CallHandle(3), sibling: CallHandle(4) }".
template <std::same_as<Event> T>
std::string to_string(const T& event) {
  return text_form(event);
}

}  // namespace tovrek::ua
