/*
 * Turns events and the values inside them into diagnostic text. write_event hands the variant to
 * the TextForm, and a struct's write_text_form opens a record under its type name and adds fields
 * one by one; a field that is itself a struct or enum has its own overload. Enums go through
 * `names`, which pairs the value with a table of words. Names and field order are typed out by
 * hand, so renaming a member leaves the text as it was, while editing a string here changes what
 * diagnostics and tests see.
 */
#include "tovrek-ua/event_text.hpp"

namespace tovrek::ua {
namespace {

// Gives the number its kind, so that account 3 and call 3 do not read alike in a dump. It takes a
// plain id; optional ids call `named` directly with the same word.
constexpr NamedId account_id(AccountId id) { return named("AccountId", id); }
constexpr NamedId call_handle(CallHandle id) { return named("CallHandle", id); }
// The word is passed as a string and not taken from the type, so these helpers keep it spelled the
// same wherever the handle is printed.
constexpr NamedId subscription_handle(SubscriptionHandle id) { return named("SubscriptionHandle", id); }

// The table holds words but no enumerators, so position is the only link between the two. Each
// caller must list its words in the order of the enum, and a reordered enum would print wrong
// words without failing to compile. N is deduced from the array.
template <class E, size_t N>
void names(TextForm& f, E v, const std::array<std::string_view, N>& table) {
  write_variant_name(f, v, table);
}

}  // namespace

void write_text_form(TextForm& f, const RegistrarInfo& v) {
  f.record("RegistrarInfo")
      .field("service_route", v.service_route)
      .field("public_gruu", v.public_gruu)
      .field("temporary_gruu", v.temporary_gruu)
      .field("associated", v.associated);
}

// The announcement's id is labelled in place, since this is the one spot here that prints that
// kind of id; the account goes through the shared helper so it reads as in the events.
void write_text_form(TextForm& f, const Announcement& v) {
  f.record("Announcement")
      .field("id", named("AnnouncementId", v.id))
      .field("account", account_id(v.account))
      .field("caller", v.caller)
      .field("at", v.at);
}

// Both sides' addresses and the call id come first, then `caller` and `answering`, whose details
// are left to other overloads and not flattened into this record.
void write_text_form(TextForm& f, const CallIdentity& v) {
  f.record("CallIdentity")
      .field("from_uri", v.from_uri)
      .field("from_display", v.from_display)
      .field("to_uri", v.to_uri)
      .field("call_id", v.call_id)
      .field("caller", v.caller)
      .field("answering", v.answering);
}

// Prints the sources of the caller's identity side by side and picks no winner, so a reader of the
// dump can see where they disagree.
void write_text_form(TextForm& f, const CallerIdentity& v) {
  f.record("CallerIdentity")
      .field("trusted", v.trusted)
      .field("asserted", v.asserted)
      .field("remote_party", v.remote_party)
      .field("verstat", v.verstat)
      .field("privacy", v.privacy)
      .field("diversions", v.diversions)
      .field("history", v.history)
      .field("verification", v.verification);
}

void write_text_form(TextForm& f, const Party& v) { f.record("Party").field("uri", v.uri).field("display", v.display); }

// `party` is kept as a nested value and not spread out, so its address and display name stay
// together under one field.
void write_text_form(TextForm& f, const RemoteParty& v) {
  f.record("RemoteParty")
      .field("party", v.party)
      .field("calling", v.calling)
      .field("screened", v.screened)
      .field("privacy", v.privacy);
}

void write_text_form(TextForm& f, const Diversion& v) {
  f.record("Diversion")
      .field("party", v.party)
      .field("reason", v.reason)
      .field("counter", v.counter)
      .field("privacy", v.privacy)
      .field("screened", v.screened);
}

// Keeps `index` as its own field instead of numbering the entries by their place in the list, so
// gaps or odd orders in the history stay visible.
void write_text_form(TextForm& f, const HistoryEntry& v) {
  f.record("HistoryEntry")
      .field("party", v.party)
      .field("index", v.index)
      .field("cause", v.cause)
      .field("reason", v.reason)
      .field("target", v.target);
}

// Each flag is printed, including `none`, and nothing is inferred from the others: a value with
// `none` and `id` both set shows up as exactly that.
void write_text_form(TextForm& f, const Privacy& v) {
  f.record("Privacy")
      .field("header", v.header)
      .field("session", v.session)
      .field("user", v.user)
      .field("id", v.id)
      .field("critical", v.critical)
      .field("none", v.none);
}

void write_text_form(TextForm& f, const Reason& v) {
  f.record("Reason").field("protocol", v.protocol).field("cause", v.cause).field("text", v.text);
}

// Two words are fixed and the third case carries its own text. Other is tested first because it
// has no place in the table: it goes through wrap, which keeps the text that came with it.
void write_text_form(TextForm& f, const ReasonProtocol& v) {
  if (v.kind == ReasonProtocol::Kind::Other)
    f.wrap("Other", v.other);
  else
    names(f, v.kind, std::array<std::string_view, 2>{"Sip", "Q850"});
}

// The outcome comes with its evidence, so a refusal can be traced from the text alone: failure and
// detail sit next to the outcome, and the certificate's address further on.
void write_text_form(TextForm& f, const CallerVerification& v) {
  f.record("CallerVerification")
      .field("outcome", v.outcome)
      .field("failure", v.failure)
      .field("detail", v.detail)
      .field("attestation", v.attestation)
      .field("orig", v.orig)
      .field("origid", v.origid)
      .field("certificate_url", v.certificate_url)
      .field("response", v.response)
      .field("refused", v.refused);
}

// Other means a value outside the three known words, and is wrapped with its text. NotValidated is
// a known word of its own and must not be confused with it.
void write_text_form(TextForm& f, const VerificationStatus& v) {
  if (v.kind == VerificationStatus::Kind::Other)
    f.wrap("Other", v.other);
  else
    names(f, v.kind, std::array<std::string_view, 3>{"Passed", "Failed", "NotValidated"});
}

// The two answer modes are printed as separate fields, so a dump shows which of them asked for
// what; no effective mode is worked out here.
void write_text_form(TextForm& f, const Answering& v) {
  f.record("Answering")
      .field("answer_mode", v.answer_mode)
      .field("priv_answer_mode", v.priv_answer_mode)
      .field("answer_after", v.answer_after)
      .field("source", v.source)
      .field("alert_info", v.alert_info)
      .field("alert_names", v.alert_names);
}

void write_text_form(TextForm& f, const AnswerModeField& v) {
  f.record("AnswerModeField").field("mode", v.mode).field("required", v.required);
}

// Same split as for ReasonProtocol: an unknown mode keeps its text inside Other, and only Manual
// and Auto come from the table.
void write_text_form(TextForm& f, const AnswerMode& v) {
  if (v.kind == AnswerMode::Kind::Other)
    f.wrap("Other", v.other);
  else
    names(f, v.kind, std::array<std::string_view, 2>{"Manual", "Auto"});
}

void write_text_form(TextForm& f, const Hold& v) { f.record("Hold").field("local", v.local).field("remote", v.remote); }

// `version` and `full` come ahead of the dialogs because they tell how to read the list: whether
// it is the whole state or only a part of it.
void write_text_form(TextForm& f, const DialogInfo& v) {
  f.record("DialogInfo")
      .field("version", v.version)
      .field("full", v.full)
      .field("entity", v.entity)
      .field("dialogs", v.dialogs);
}

// `phase` says where the dialog stands, while `ended` and `code` concern its end, so the three are
// kept as separate fields and not merged into one state.
void write_text_form(TextForm& f, const WatchedDialog& v) {
  f.record("WatchedDialog")
      .field("id", v.id)
      .field("call_id", v.call_id)
      .field("local_tag", v.local_tag)
      .field("remote_tag", v.remote_tag)
      .field("direction", v.direction)
      .field("phase", v.phase)
      .field("ended", v.ended)
      .field("code", v.code)
      .field("duration", v.duration)
      .field("local", v.local)
      .field("remote", v.remote);
}

void write_text_form(TextForm& f, const Participant& v) {
  f.record("Participant").field("identity", v.identity).field("display", v.display).field("target", v.target);
}

// Notes are printed here for the whole document and again in each tuple for that tuple alone, so
// the same word at two depths has two scopes.
void write_text_form(TextForm& f, const Presence& v) {
  f.record("Presence")
      .field("entity", v.entity)
      .field("tuples", v.tuples)
      .field("notes", v.notes)
      .field("person", v.person);
}

void write_text_form(TextForm& f, const Tuple& v) {
  f.record("Tuple")
      .field("id", v.id)
      .field("basic", v.basic)
      .field("contact", v.contact)
      .field("notes", v.notes)
      .field("timestamp", v.timestamp);
}

void write_text_form(TextForm& f, const Contact& v) {
  f.record("Contact").field("uri", v.uri).field("priority", v.priority);
}

void write_text_form(TextForm& f, const Note& v) { f.record("Note").field("text", v.text).field("lang", v.lang); }

void write_text_form(TextForm& f, const Person& v) {
  f.record("Person").field("id", v.id).field("activities", v.activities);
}

// Two kinds carry free text and the rest are plain words, so only those two read `text`; for a
// plain kind any text held is left out.
void write_text_form(TextForm& f, const Activity& v) {
  switch (v.kind) {
    // Unlisted and Other print the same member, so the wrapping word is all that tells them apart
    // in the output.
    case Activity::Kind::Unlisted:
      f.wrap("Unlisted", v.text);
      return;
    case Activity::Kind::Other:
      f.wrap("Other", v.text);
      return;
    // Because of this default the compiler gives no warning for a new enumerator. A new plain kind
    // would arrive here, so it needs its word in the table, and a new kind with text needs its own
    // case.
    default:
      names(f, v.kind, std::array<std::string_view, 5>{"Away", "Busy", "OnThePhone", "Meeting", "Vacation"});
  }
}

// `if_match` is printed whatever the kind, so a dump can show a mismatch such as an initial
// request that already names an entity tag.
void write_text_form(TextForm& f, const PublishRequest& v) {
  f.record("PublishRequest")
      .field("kind", v.kind)
      .field("event", v.event)
      .field("expires", v.expires)
      .field("if_match", v.if_match)
      .field("body", v.body);
}

void write_text_form(TextForm& f, const Document& v) {
  f.record("Document").field("content_type", v.content_type).field("body", v.body);
}

void write_text_form(TextForm& f, const Query& v) { f.record("Query").field("name", v.name).field("record", v.record); }

// From here on the enums take their value by copy and differ only in their tables. The array's
// size is spelled out: a word too many fails to compile, but one too few leaves an empty word at
// the end.
void write_text_form(TextForm& f, RegistrationFailure v) {
  names(
      f, v,
      std::array<std::string_view, 5>{"Rejected", "BadCredentials", "Unreachable", "Redirected", "UnreachableContact"});
}
// Position 3, counting from 0, is EarlyMedia and position 4 Confirmed; a state inserted in the
// enum needs its word at the same place, or each later state prints its neighbour's name.
void write_text_form(TextForm& f, CallState v) {
  names(f, v,
        std::array<std::string_view, 8>{"Calling", "Incoming", "Ringing", "EarlyMedia", "Confirmed", "Consulting",
                                        "Terminating", "Terminated"});
}
// Unreachable and Expired also occur in other tables, so the word alone is ambiguous and has to be
// read with the record and field around it.
void write_text_form(TextForm& f, CallEndReason v) {
  names(f, v,
        std::array<std::string_view, 8>{"LocalHangup", "RemoteHangup", "Refused", "Cancelled", "Unreachable",
                                        "ForkLost", "Abandoned", "Expired"});
}
void write_text_form(TextForm& f, SubscriptionState v) {
  names(f, v, std::array<std::string_view, 4>{"Requesting", "Pending", "Active", "Retrying"});
}
// The first seven words match reasons of SIP's Subscription-State header, with GaveUp for its
// "giveup". Unstated, the default in SubscriptionEnded, is position 7, so a reason added among the
// first seven would shift it.
void write_text_form(TextForm& f, SubscriptionEndReason v) {
  names(f, v,
        std::array<std::string_view, 15>{"Deactivated", "Probation", "Rejected", "Timeout", "GaveUp", "NoResource",
                                         "Invariant", "Unstated", "Unsubscribed", "BadEvent", "Refused", "Redirected",
                                         "Unreachable", "NoNotify", "Expired"});
}
void write_text_form(TextForm& f, ConferenceUpdate v) {
  names(f, v, std::array<std::string_view, 5>{"Applied", "Stale", "Resubscribe", "AwaitingFullState", "Ended"});
}
// The word tells which kind of request was built, so Refresh and Modify stay distinct in a dump.
void write_text_form(TextForm& f, PublishKind v) {
  names(f, v, std::array<std::string_view, 4>{"Initial", "Refresh", "Modify", "Remove"});
}
void write_text_form(TextForm& f, PublishFailure v) {
  names(f, v, std::array<std::string_view, 5>{"BadEvent", "IntervalTooBrief", "NoEntityTag", "Refused", "Unreachable"});
}
void write_text_form(TextForm& f, VerificationOutcome v) {
  names(f, v, std::array<std::string_view, 3>{"Valid", "Invalid", "Absent"});
}
void write_text_form(TextForm& f, HistoryTargetKind v) {
  names(f, v, std::array<std::string_view, 3>{"Changed", "Mapped", "Unchanged"});
}
void write_text_form(TextForm& f, Scope v) { names(f, v, std::array<std::string_view, 2>{"Internal", "External"}); }
void write_text_form(TextForm& f, Side v) { names(f, v, std::array<std::string_view, 2>{"Locally", "Remotely"}); }
// Unknown is an ordinary entry at position 5 and not a fallback: a value beyond the table does not
// turn into it.
void write_text_form(TextForm& f, DialogPhase v) {
  names(f, v, std::array<std::string_view, 6>{"Trying", "Proceeding", "Early", "Confirmed", "Terminated", "Unknown"});
}
void write_text_form(TextForm& f, EndCause v) {
  names(f, v,
        std::array<std::string_view, 7>{"Cancelled", "Rejected", "Replaced", "LocalBye", "RemoteBye", "Error",
                                        "Timeout"});
}
void write_text_form(TextForm& f, Basic v) { names(f, v, std::array<std::string_view, 2>{"Open", "Closed"}); }
// Only the state is written here; the rung and the next delay are fields of the Lifecycle event,
// where they may be empty.
void write_text_form(TextForm& f, LifecycleState v) {
  names(f, v,
        std::array<std::string_view, 6>{"Running", "Suspending", "Recovering", "InterfaceLost", "ResolutionLost",
                                        "GaveUp"});
}
// The words run from the first rung, Distrust, to GiveUp at position 4. GiveUp is the rung, and
// GaveUp in the table of lifecycle states is the state: two different words on purpose of the
// enums, not a misspelling.
void write_text_form(TextForm& f, RecoveryRung v) {
  names(f, v, std::array<std::string_view, 5>{"Distrust", "Reregister", "WantTransport", "WantAddress", "GiveUp"});
}
void write_text_form(TextForm& f, RecoveryFailure v) {
  names(f, v, std::array<std::string_view, 3>{"Unreachable", "NoTransport", "Unresolved"});
}
void write_text_form(TextForm& f, LocateFailure v) {
  names(f, v, std::array<std::string_view, 3>{"NotFound", "Unanswered", "Unsupported"});
}
// Matched by position, 0 to 3, and not by DNS type numbers: AAAA is 28 on the wire but 3 here.
void write_text_form(TextForm& f, RecordType v) {
  names(f, v, std::array<std::string_view, 4>{"Naptr", "Srv", "A", "Aaaa"});
}

namespace probe_outcome {
// These overloads sit in the namespace of their types, so that argument-dependent lookup can find
// them when a writer is handed a probe outcome.
void write_text_form(TextForm& f, const Answered& v) {
  f.record("Answered").field("status", v.status).field("round_trip", v.round_trip);
}
// With no fields to show, this writes the bare word and opens no record. The parameter has no name
// because nothing is read from it.
void write_text_form(TextForm& f, const TimedOut&) { f.raw("TimedOut"); }
void write_text_form(TextForm& f, const TransportFailed&) { f.raw("TransportFailed"); }
}  // namespace probe_outcome

namespace publication_event {
void write_text_form(TextForm& f, const Published& v) {
  f.record("Published").field("etag", v.etag).field("expires", v.expires).field("refresh_in", v.refresh_in);
}
// Also a bare word, so a publication that was removed or has expired prints as a single name where
// Published prints a record.
void write_text_form(TextForm& f, const Removed&) { f.raw("Removed"); }
void write_text_form(TextForm& f, const Expired&) { f.raw("Expired"); }
void write_text_form(TextForm& f, const Challenged& v) {
  f.record("Challenged").field("request", v.request).field("status", v.status);
}
// The status is a separate field beside the reason, so a failure without one still has its reason
// in the text.
void write_text_form(TextForm& f, const Failed& v) {
  f.record("Failed").field("reason", v.reason).field("status", v.status);
}
}  // namespace publication_event

namespace event {

// The event writers are static, so other files reach them only through write_event. They stand in
// namespace event, where lookup by argument type finds them.
static void write_text_form(TextForm& f, const Registering& e) {
  f.record("Registering").field("account", account_id(e.account));
}
static void write_text_form(TextForm& f, const Registered& e) {
  f.record("Registered")
      .field("account", account_id(e.account))
      .field("expires", e.expires)
      .field("refresh_in", e.refresh_in)
      .field("response", e.response)
      .field("info", e.info);
}
// Registering, Refreshing, Unregistered and Unverified all print just the account, so the record's
// name is the only thing that tells them apart.
static void write_text_form(TextForm& f, const Refreshing& e) {
  f.record("Refreshing").field("account", account_id(e.account));
}
static void write_text_form(TextForm& f, const RegistrationFailed& e) {
  f.record("RegistrationFailed")
      .field("account", account_id(e.account))
      .field("reason", e.reason)
      .field("status", e.status)
      .field("retry_in", e.retry_in)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const Unregistered& e) {
  f.record("Unregistered").field("account", account_id(e.account));
}
static void write_text_form(TextForm& f, const Unverified& e) {
  f.record("Unverified").field("account", account_id(e.account));
}
static void write_text_form(TextForm& f, const CallAnnounced& e) {
  f.record("CallAnnounced").field("call", call_handle(e.call)).field("announcement", e.announcement);
}
static void write_text_form(TextForm& f, const AnnouncedCallMissing& e) {
  f.record("AnnouncedCallMissing").field("announcement", e.announcement).field("waited", e.waited);
}
// `offer` is left out: it was read from the request, which is printed. The account is optional, so
// it goes to `named` directly instead of through account_id.
static void write_text_form(TextForm& f, const IncomingCall& e) {
  f.record("IncomingCall")
      .field("call", call_handle(e.call))
      .field("account", named("AccountId", e.account))
      .field("request", e.request)
      .field("identity", e.identity);
}
static void write_text_form(TextForm& f, const CertificateWanted& e) {
  f.record("CertificateWanted").field("call", call_handle(e.call)).field("url", e.url);
}
static void write_text_form(TextForm& f, const ChallengeDeclined& e) {
  f.record("ChallengeDeclined")
      .field("account", account_id(e.account))
      .field("from", e.from)
      .field("realms", e.realms)
      .field("why", e.why);
}
static void write_text_form(TextForm& f, const TokenRequired& e) {
  f.record("TokenRequired")
      .field("account", account_id(e.account))
      .field("from", e.from)
      .field("challenge", e.challenge);
}
// The account may be empty, as for IncomingCall, and takes the same direct route to its label.
static void write_text_form(TextForm& f, const CallerVerified& e) {
  f.record("CallerVerified")
      .field("call", call_handle(e.call))
      .field("account", named("AccountId", e.account))
      .field("verification", e.verification)
      .field("request", e.request);
}
// Does not print `sdp`, so a dump does not show whether the body could be read; the response it
// came from is there to check.
static void write_text_form(TextForm& f, const CallProgress& e) {
  f.record("CallProgress")
      .field("call", call_handle(e.call))
      .field("state", e.state)
      .field("status", e.status)
      .field("response", e.response)
      .field("answer_wanted", e.answer_wanted);
}
static void write_text_form(TextForm& f, const CallForked& e) {
  f.record("CallForked").field("call", call_handle(e.call)).field("sibling", call_handle(e.sibling));
}
static void write_text_form(TextForm& f, const CallConfirmed& e) {
  f.record("CallConfirmed")
      .field("call", call_handle(e.call))
      .field("response", e.response)
      .field("answer_wanted", e.answer_wanted);
}
// Prints the written descriptions, `local` and `remote`, and not the two parsed ones they come
// from, which would give the same content twice.
static void write_text_form(TextForm& f, const SessionChanged& e) {
  f.record("SessionChanged")
      .field("call", call_handle(e.call))
      .field("hold", e.hold)
      .field("local", e.local)
      .field("remote", e.remote);
}
// The offer held for the answer is not shown; the request it was read from stands in for it.
static void write_text_form(TextForm& f, const Reoffer& e) {
  f.record("Reoffer").field("call", call_handle(e.call)).field("request", e.request);
}
static void write_text_form(TextForm& f, const SessionChangeFailed& e) {
  f.record("SessionChangeFailed")
      .field("call", call_handle(e.call))
      .field("status", e.status)
      .field("retry_in", e.retry_in)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const TransferRequested& e) {
  f.record("TransferRequested")
      .field("call", call_handle(e.call))
      .field("target", e.target)
      .field("attended", e.attended)
      .field("request", e.request);
}
static void write_text_form(TextForm& f, const TransferProgress& e) {
  f.record("TransferProgress").field("call", call_handle(e.call)).field("status", e.status);
}
static void write_text_form(TextForm& f, const TransferDone& e) {
  f.record("TransferDone").field("call", call_handle(e.call)).field("status", e.status);
}
// The referral is labelled CallHandle because that is its declared type, though the field keeps
// the name `referral`. Searching a dump for a handle therefore means looking past the field name.
static void write_text_form(TextForm& f, const ReferralRequested& e) {
  f.record("ReferralRequested")
      .field("referral", call_handle(e.referral))
      .field("account", account_id(e.account))
      .field("target", e.target)
      .field("attended", e.attended)
      .field("referred_by", e.referred_by)
      .field("request", e.request);
}
static void write_text_form(TextForm& f, const ReferralLapsed& e) {
  f.record("ReferralLapsed").field("referral", call_handle(e.referral)).field("status", e.status);
}
static void write_text_form(TextForm& f, const Subscribing& e) {
  f.record("Subscribing")
      .field("subscription", subscription_handle(e.subscription))
      .field("account", account_id(e.account));
}
static void write_text_form(TextForm& f, const Subscribed& e) {
  f.record("Subscribed")
      .field("subscription", subscription_handle(e.subscription))
      .field("state", e.state)
      .field("expires", e.expires)
      .field("refresh_in", e.refresh_in);
}
// Both handles carry the same label, so only the field names show which subscription came first
// and which is its sibling.
static void write_text_form(TextForm& f, const SubscriptionForked& e) {
  f.record("SubscriptionForked")
      .field("subscription", subscription_handle(e.subscription))
      .field("sibling", subscription_handle(e.sibling));
}
static void write_text_form(TextForm& f, const Notified& e) {
  f.record("Notified")
      .field("subscription", subscription_handle(e.subscription))
      .field("request", e.request)
      .field("info", e.info);
}
static void write_text_form(TextForm& f, const SubscriptionEnded& e) {
  f.record("SubscriptionEnded")
      .field("subscription", subscription_handle(e.subscription))
      .field("reason", e.reason)
      .field("status", e.status)
      .field("retry_in", e.retry_in)
      .field("response", e.response);
}
// Account and call are both optional and both go to `named`, since the helpers above accept only
// plain ids.
static void write_text_form(TextForm& f, const MessageReceived& e) {
  f.record("MessageReceived")
      .field("account", named("AccountId", e.account))
      .field("call", named("CallHandle", e.call))
      .field("request", e.request);
}
// This handle is labelled in place, as no other writer here prints one. The same goes for the
// probe, publication and transport ids.
static void write_text_form(TextForm& f, const MessageSent& e) {
  f.record("MessageSent")
      .field("message", named("MessageHandle", e.message))
      .field("status", e.status)
      .field("response", e.response);
}
static void write_text_form(TextForm& f, const ServerProbed& e) {
  f.record("ServerProbed")
      .field("probe", named("ProbeHandle", e.probe))
      .field("account", account_id(e.account))
      .field("outcome", e.outcome);
}
// The member is `new_` because `new` is a C++ keyword, but the text says "new". `account` gets no
// id label, since it is a string here and not an account number.
static void write_text_form(TextForm& f, const MessagesWaiting& e) {
  f.record("MessagesWaiting")
      .field("subscription", subscription_handle(e.subscription))
      .field("waiting", e.waiting)
      .field("account", e.account)
      .field("new", e.new_)
      .field("old", e.old)
      .field("urgent_new", e.urgent_new)
      .field("urgent_old", e.urgent_old);
}
static void write_text_form(TextForm& f, const ConferenceChanged& e) {
  f.record("ConferenceChanged").field("subscription", subscription_handle(e.subscription)).field("update", e.update);
}
static void write_text_form(TextForm& f, const PresenceChanged& e) {
  f.record("PresenceChanged").field("subscription", subscription_handle(e.subscription)).field("presence", e.presence);
}
// The inner `event` is the publication's outcome, so the text nests one record in another: the
// outer gives the handle and account, the inner what happened.
static void write_text_form(TextForm& f, const Publication& e) {
  f.record("Publication")
      .field("publication", named("PublicationHandle", e.publication))
      .field("account", account_id(e.account))
      .field("event", e.event);
}
static void write_text_form(TextForm& f, const CallReplaced& e) {
  f.record("CallReplaced").field("call", call_handle(e.call)).field("replaced", call_handle(e.replaced));
}
// Response and request are separate fields because a call can be ended by either kind of message;
// a dump shows which one was there, if any.
static void write_text_form(TextForm& f, const CallEnded& e) {
  f.record("CallEnded")
      .field("call", call_handle(e.call))
      .field("reason", e.reason)
      .field("status", e.status)
      .field("response", e.response)
      .field("request", e.request)
      .field("causes", e.causes);
}
static void write_text_form(TextForm& f, const DtmfSent& e) {
  f.record("DtmfSent").field("call", call_handle(e.call)).field("digit", e.digit).field("status", e.status);
}
// `held_ms` keeps its unit in the field's name because it is a bare number, unlike the Duration
// fields of other events.
static void write_text_form(TextForm& f, const DtmfReceived& e) {
  f.record("DtmfReceived").field("call", call_handle(e.call)).field("digit", e.digit).field("held_ms", e.held_ms);
}
// Rung and delay are both optional and printed whatever the state, so a dump also shows when they
// are absent.
static void write_text_form(TextForm& f, const Lifecycle& e) {
  f.record("Lifecycle").field("state", e.state).field("rung", e.rung).field("next_in", e.next_in);
}
static void write_text_form(TextForm& f, const LookupWanted& e) {
  f.record("LookupWanted").field("account", account_id(e.account)).field("query", e.query);
}
static void write_text_form(TextForm& f, const Located& e) {
  f.record("Located").field("account", account_id(e.account)).field("targets", e.targets);
}
static void write_text_form(TextForm& f, const LocateFailed& e) {
  f.record("LocateFailed")
      .field("account", account_id(e.account))
      .field("reason", e.reason)
      .field("retry_in", e.retry_in);
}
static void write_text_form(TextForm& f, const CallAddressWanted& e) {
  f.record("CallAddressWanted").field("call", call_handle(e.call));
}
// The rung where recovery stopped, the cause and the count go in separate fields, so a reader need
// not work one out from another.
static void write_text_form(TextForm& f, const RecoveryGaveUp& e) {
  f.record("RecoveryGaveUp").field("rung", e.rung).field("reason", e.reason).field("unverified", e.unverified);
}
// Hands the agent's own event to the endpoint layer's writer, so both layers can share one text.
// The members of this struct must go on fitting what that writer reads; the next one works the
// same way.
static void write_text_form(TextForm& f, const TransportWanted& e) { core::write_transport_wanted(f, e); }
static void write_text_form(TextForm& f, const ResolveNeeded& e) { core::write_resolve_needed(f, e); }
static void write_text_form(TextForm& f, const FlowFailed& e) {
  f.record("FlowFailed").field("transport", named("TransportId", e.transport));
}
static void write_text_form(TextForm& f, const Overloaded& e) { f.record("Overloaded").field("refused", e.refused); }
// Wraps the endpoint's event instead of opening a record, so its own text appears whole inside
// Unclaimed and shows that it came from the layer below.
static void write_text_form(TextForm& f, const Unclaimed& e) { f.wrap("Unclaimed", e.event); }

}  // namespace event

// The way in for other files. It passes the variant and not the Event, so the text starts with the
// kind itself and has no outer Event around it.
void write_event(TextForm& f, const Event& event) { f.value(event.value); }

}  // namespace tovrek::ua
