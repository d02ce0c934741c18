/*
 * Each report is a plain struct in namespace event, and Event carries one of them in a variant. A
 * producer builds the struct and lets it convert to Event; a consumer asks for a type with get or
 * switches on the index from kind. An optional field is empty when there is nothing to report,
 * which keeps a missing account apart from account 0. A new kind needs its place in the variant,
 * the asserted count, the name table in event.cpp and a text writer in event_text.cpp.
 */
#pragma once
// What the user agent reports upward: one queue of events for every usage,
// popped oldest first by the engine at each poll. The kinds are numbered in
// the order of the variant (`Event::kind`), from Registering (0) to
// Unclaimed (50).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/auth_challenges.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/probe/outcome.hpp"
#include "tovrek-ua/announce/announcement.hpp"
#include "tovrek-ua/call/identity.hpp"
#include "tovrek-ua/call/reason.hpp"
#include "tovrek-ua/call/state.hpp"
#include "tovrek-ua/conference/update.hpp"
#include "tovrek-ua/lifecycle/state.hpp"
#include "tovrek-ua/locate/lookup.hpp"
#include "tovrek-ua/presence/pidf.hpp"
#include "tovrek-ua/publish/publication_types.hpp"
#include "tovrek-ua/registration/state.hpp"
#include "tovrek-ua/stir/verification.hpp"
#include "tovrek-ua/subscription/dialog_info.hpp"
#include "tovrek-ua/subscription/subscription_types.hpp"

namespace tovrek::ua {

namespace event {

struct Registering {
  AccountId account = 0;
};
struct Registered {
  AccountId account = 0;
  Duration expires;
  // Both this and `expires` are lengths of time, not clock times, and neither is derived from the
  // other here, so the producer sets both.
  Duration refresh_in;
  core::RawMessage response;
  RegistrarInfo info;
};
struct Refreshing {
  AccountId account = 0;
};
struct RegistrationFailed {
  AccountId account = 0;
  RegistrationFailure reason = RegistrationFailure::Rejected;
  // These three are filled independently: a reader must test each one, since a reason can stand
  // without a status, a retry delay or a response.
  std::optional<core::StatusCode> status;
  std::optional<Duration> retry_in;
  std::optional<core::RawMessage> response;
};
struct Unregistered {
  AccountId account = 0;
};
struct Unverified {
  AccountId account = 0;
};
struct CallAnnounced {
  CallHandle call = 0;
  Announcement announcement;
};
// Has no call handle, unlike CallAnnounced, so a consumer has to match it by the announcement
// itself.
struct AnnouncedCallMissing {
  Announcement announcement;
  Duration waited;
};
struct IncomingCall {
  CallHandle call = 0;
  // Empty when the call is tied to no account; the id's default of 0 elsewhere could not say that.
  std::optional<AccountId> account;
  core::RawMessage request;
  std::optional<CallIdentity> identity;
  // The INVITE's offer as the agent read it; none without a body or when
  // the body did not read.
  core::sdp::SharedDescription offer = nullptr;
};
struct CertificateWanted {
  CallHandle call = 0;
  std::string url;
};
struct ChallengeDeclined {
  AccountId account = 0;
  SocketAddress from;
  std::vector<std::string> realms;
  core::DeclineReason why = core::DeclineReason::NotTheAccountsServer;
};
struct TokenRequired {
  AccountId account = 0;
  SocketAddress from;
  core::BearerChallenge challenge;
};
struct CallerVerified {
  CallHandle call = 0;
  std::optional<AccountId> account;
  CallerVerification verification;
  core::RawMessage request;
};
struct CallProgress {
  CallHandle call = 0;
  CallState state = CallState::Ringing;
  core::StatusCode status;
  core::RawMessage response;
  // Stays false unless the producer sets it, whether or not `sdp` holds a description, so test
  // this flag and not the pointer.
  bool answer_wanted = false;
  // The response's description as the agent read it; none without a body
  // or when the body did not read.
  core::sdp::SharedDescription sdp = nullptr;
};
// Both handles have the same type, so swapping them in an initializer compiles: the call comes
// first, its sibling second.
struct CallForked {
  CallHandle call = 0;
  CallHandle sibling = 0;
};
struct CallConfirmed {
  CallHandle call = 0;
  // Optional here though CallProgress always has one, so a consumer must be ready for a
  // confirmation without a response.
  std::optional<core::RawMessage> response;
  bool answer_wanted = false;
  // As for CallProgress: the 2xx's description as read, or none.
  core::sdp::SharedDescription sdp = nullptr;
};
struct SessionChanged {
  CallHandle call = 0;
  Hold hold;
  std::optional<core::SharedBytes> local;
  std::optional<core::SharedBytes> remote;
  // The call's two descriptions that `local` and `remote` are written from.
  core::sdp::SharedDescription local_sdp = nullptr;
  core::sdp::SharedDescription remote_sdp = nullptr;
};
struct Reoffer {
  CallHandle call = 0;
  core::RawMessage request;
  // The offer the agent read from the request and holds for the answer.
  core::sdp::SharedDescription offer = nullptr;
};
struct SessionChangeFailed {
  CallHandle call = 0;
  std::optional<core::StatusCode> status;
  std::optional<Duration> retry_in;
  std::optional<core::RawMessage> response;
};
struct TransferRequested {
  CallHandle call = 0;
  core::Uri target;
  bool attended = false;
  core::RawMessage request;
};
struct TransferProgress {
  CallHandle call = 0;
  core::StatusCode status;
};
// Has the same fields as TransferProgress, so the type of the event, not the status, tells the two
// apart.
struct TransferDone {
  CallHandle call = 0;
  core::StatusCode status;
};
struct ReferralRequested {
  CallHandle referral = 0;
  AccountId account = 0;
  core::Uri target;
  bool attended = false;
  std::optional<Bytes> referred_by;
  core::RawMessage request;
};
struct ReferralLapsed {
  CallHandle referral = 0;
  // In SIP 408 is Request Timeout. A producer that names no status therefore reports the lapse as
  // a timeout.
  core::StatusCode status{408};
};
struct Subscribing {
  SubscriptionHandle subscription = 0;
  AccountId account = 0;
};
struct Subscribed {
  SubscriptionHandle subscription = 0;
  SubscriptionState state = SubscriptionState::Active;
  Duration expires;
  Duration refresh_in;
};
struct SubscriptionForked {
  SubscriptionHandle subscription = 0;
  SubscriptionHandle sibling = 0;
};
struct Notified {
  SubscriptionHandle subscription = 0;
  core::RawMessage request;
  // Can be empty while `request` is still there, so a consumer can fall back on the raw message.
  std::optional<DialogInfo> info;
};
struct SubscriptionEnded {
  SubscriptionHandle subscription = 0;
  // The default names no cause, so a producer that forgets the reason does not claim a specific
  // one.
  SubscriptionEndReason reason = SubscriptionEndReason::Unstated;
  std::optional<core::StatusCode> status;
  std::optional<Duration> retry_in;
  std::optional<core::RawMessage> response;
};
struct MessageReceived {
  // Account and call are independent: a message may arrive with both, with one of them or with
  // neither.
  std::optional<AccountId> account;
  std::optional<CallHandle> call;
  core::RawMessage request;
};
struct MessageSent {
  MessageHandle message = 0;
  core::StatusCode status;
  // The status is there even when this is empty, so read the result from `status` and not from the
  // response.
  std::optional<core::RawMessage> response;
};
struct ServerProbed {
  ProbeHandle probe = 0;
  AccountId account = 0;
  ProbeOutcome outcome;
};
struct MessagesWaiting {
  SubscriptionHandle subscription = 0;
  bool waiting = false;
  // A string, not an AccountId as in the other events, so it cannot be compared with the agent's
  // account numbers.
  std::optional<std::string> account;
  uint32_t new_ = 0;  // "new" in the text form
  // The counts are not optional: zero stands both for a count of none and for one the producer did
  // not set.
  uint32_t old = 0;
  uint32_t urgent_new = 0;
  uint32_t urgent_old = 0;
};
struct ConferenceChanged {
  SubscriptionHandle subscription = 0;
  // Tells only how the update went; the conference's own state is not carried in the event.
  ConferenceUpdate update = ConferenceUpdate::Applied;
};
struct PresenceChanged {
  SubscriptionHandle subscription = 0;
  Presence presence;
};
// The outcome is a nested variant, so a consumer looks first for this kind and then for the
// alternative inside `event`.
struct Publication {
  PublicationHandle publication = 0;
  AccountId account = 0;
  PublicationEvent event;
};
struct CallReplaced {
  CallHandle call = 0;
  // Same type as `call`, so the order in an initializer matters here too: the first handle is the
  // call, the second the one replaced.
  CallHandle replaced = 0;
};
struct CallEnded {
  CallHandle call = 0;
  CallEndReason reason = CallEndReason::LocalHangup;
  std::optional<core::StatusCode> status;
  std::optional<core::RawMessage> response;
  std::optional<core::RawMessage> request;
  // Empty when there are no causes to give; `reason` is set separately and has a value either way.
  std::vector<Reason> causes;
};
struct DtmfSent {
  CallHandle call = 0;
  char digit = 0;
  core::StatusCode status;
};
struct DtmfReceived {
  CallHandle call = 0;
  // As a character the zero key is '0', 48 in ASCII, and not the same as the default 0.
  char digit = 0;
  // A bare count of milliseconds, not a Duration: half a second is 500.
  std::optional<uint32_t> held_ms;
};
struct Lifecycle {
  LifecycleState state = LifecycleState::Running;
  std::optional<RecoveryRung> rung;
  std::optional<Duration> next_in;
};
struct LookupWanted {
  AccountId account = 0;
  Query query;
};
struct Located {
  AccountId account = 0;
  std::vector<SocketAddress> targets;
};
struct LocateFailed {
  AccountId account = 0;
  LocateFailure reason = LocateFailure::NotFound;
  Duration retry_in;
};
struct CallAddressWanted {
  CallHandle call = 0;
};
struct RecoveryGaveUp {
  RecoveryRung rung = RecoveryRung::GiveUp;
  RecoveryFailure reason = RecoveryFailure::Unreachable;
  uint64_t unverified = 0;
};
struct TransportWanted {
  core::Transport protocol = core::Transport::Tcp;
  SocketAddress destination;
  uint64_t request_bytes = 0;
  uint32_t limit_bytes = 0;
};
struct ResolveNeeded {
  core::DialogHandle dialog;
  core::Host host;
  std::optional<uint16_t> port;
  // Port and transport may each be empty, while the dialog and host are given either way.
  std::optional<core::Transport> protocol;
};
struct FlowFailed {
  core::TransportId transport = 0;
};
struct Overloaded {
  uint64_t refused = 0;
};
// An endpoint event no usage claimed, passed up whole.
struct Unclaimed {
  core::EndpointEvent event;
};

}  // namespace event

// There is no default constructor, since declaring the template below suppresses it: an Event is
// made from one of the kinds.
struct Event {
  using Value = std::variant<
      event::Registering, event::Registered, event::Refreshing, event::RegistrationFailed, event::Unregistered,
      event::Unverified, event::CallAnnounced, event::AnnouncedCallMissing, event::IncomingCall,
      event::CertificateWanted, event::ChallengeDeclined, event::TokenRequired, event::CallerVerified,
      event::CallProgress, event::CallForked, event::CallConfirmed, event::SessionChanged, event::Reoffer,
      event::SessionChangeFailed, event::TransferRequested, event::TransferProgress, event::TransferDone,
      event::ReferralRequested, event::ReferralLapsed, event::Subscribing, event::Subscribed,
      event::SubscriptionForked, event::Notified, event::SubscriptionEnded, event::MessageReceived,
      event::MessageSent, event::ServerProbed, event::MessagesWaiting, event::ConferenceChanged,
      event::PresenceChanged, event::Publication, event::CallReplaced, event::CallEnded, event::DtmfSent,
      event::DtmfReceived, event::Lifecycle, event::LookupWanted, event::Located, event::LocateFailed,
      event::CallAddressWanted, event::RecoveryGaveUp, event::TransportWanted, event::ResolveNeeded,
      event::FlowFailed, event::Overloaded, event::Unclaimed>;

  Value value;

  // Takes the struct by value and moves it in, so a temporary costs no copy. Copying an Event
  // still uses the ordinary copy constructor, as a by-value template is not considered for that.
  template <class T>
  Event(T event) : value(std::move(event)) {}  // NOLINT: every kind converts

  // 0 (Registering) to 50 (Unclaimed).
  size_t kind() const { return value.index(); }
  template <class T>
  const T* get() const {
    // Null when the event holds another kind. The pointer looks into this event, so it must not
    // outlive it or a new assignment to `value`.
    return std::get_if<T>(&value);
  }
};

// Catches a kind added or removed without updating the count, but not two kinds swapped: the name
// table must then be reordered by hand.
static_assert(std::variant_size_v<Event::Value> == 51);

// "Registering" ... "Unclaimed".
std::string_view kind_name(const Event& event);

}  // namespace tovrek::ua
