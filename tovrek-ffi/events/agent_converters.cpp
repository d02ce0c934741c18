// The converters of the agent's other event families, tried in their fixed
// order after the registration and call kinds.
#include <limits>
#include <string>
#include <variant>

#include "tovrek-ffi/events/event_converters.hpp"
#include "tovrek-ffi/events/event_numbers.hpp"
#include "tovrek-ua/conference/held.hpp"
#include "tovrek-ua/websocket/link.hpp"

namespace tovrek::ffi {
namespace {

namespace ev = ua::event;


// The entry's one text buffer; the event's texts point into it.
const std::string& own_event_text(OutboxEntry& entry, std::string text) {
  // This replaces the buffer the entry had, so a second call for one event would leave the first
  // text's pointers dangling. An event with several built texts has to join them first, as
  // challenge_event does. Callers must point into the returned string and not into the one they
  // passed, which has been moved from.
  entry.text = event_text_buffer(std::move(text));
  return *entry.text;
}

// Asks the stack, for events that do not carry the state themselves. The answer is the state when
// the event is converted, which may be later than the one that raised it. 255 becomes 0 and the
// other values move up by one, so an internal 0 is the host's 1.
TovrekSubscriptionState subscription_state_now(EventConversion& cx, uint32_t subscription) {
  uint8_t state = cx.inner().stack.subscription_state(subscription);
  return state == 255 ? 0 : uint32_t{state} + 1;
}

// A MESSAGE's body where the model located it; empty when it lies outside.
std::string_view located_body(const core::RawMessage& message) {
  ByteSpan bytes = message.bytes();
  core::TextSpan body = message.body();
  // The offsets are tested against the real length before a view is built: a body said to run from
  // 300 to 420 in a message of 400 bytes comes back empty. The view copies nothing and is good
  // only as long as the message is.
  if (body.size() == 0 || body.end > bytes.size()) return {};
  return {reinterpret_cast<const char*>(bytes.data()) + body.start, body.size()};
}

}  // namespace

// Like the converters below, returns true when the event was of its family and the entry is
// filled. False leaves the entry untouched, so the next converter can be tried on it.
bool transfer_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  if (const auto* e = event.get<ev::TransferRequested>()) {
    // Replaces the whole event, so it has to come before any field is set; the same holds in every
    // branch below.
    entry.event = cx.base_event(TOVREK_EVENT_KIND_TRANSFER_REQUESTED);
    entry.event.call = cx.call_handle(e->call);
    TovrekTransferEvent& t = entry.event.payload.transfer;
    t.attended = e->attended ? 1 : 0;
    set_event_text(t.target, t.target_len, e->target.text());
    set_event_message(entry.event, e->request);
  } else if (const auto* e = event.get<ev::TransferProgress>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_TRANSFER_PROGRESS);
    entry.event.call = cx.call_handle(e->call);
    entry.event.payload.transfer.status_code = e->status.code();
  } else if (const auto* e = event.get<ev::TransferDone>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_TRANSFER_DONE);
    entry.event.call = cx.call_handle(e->call);
    entry.event.payload.transfer.status_code = e->status.code();
  } else if (const auto* e = event.get<ev::ReferralRequested>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_REFERRAL);
    // The referral's number becomes a call handle here and in the lapsed branch, which lets the
    // host match the two events.
    entry.event.call = cx.call_handle(e->referral);
    entry.event.account = cx.account_handle(e->account);
    TovrekReferralEvent& r = entry.event.payload.referral;
    r.attended = e->attended ? 1 : 0;
    set_event_text(r.target, r.target_len, e->target.text());
    if (e->referred_by) set_event_text(r.referred_by, r.referred_by_len, ByteSpan(*e->referred_by));
    set_event_message(entry.event, e->request);
  } else if (const auto* e = event.get<ev::ReferralLapsed>()) {
    // Lapsing has the same event kind as the request. Only this branch sets a status code, and
    // only the other sets a target and attaches a message.
    entry.event = cx.base_event(TOVREK_EVENT_KIND_REFERRAL);
    entry.event.call = cx.call_handle(e->referral);
    entry.event.payload.referral.status_code = e->status.code();
  } else {
    return false;
  }
  return true;
}

bool transport_wanted_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  const auto* e = event.get<ev::TransportWanted>();
  if (!e) return false;
  entry.event = cx.base_event(TOVREK_EVENT_KIND_TRANSPORT_WANTED);
  TovrekTransportWantedEvent& w = entry.event.payload.transport_wanted;
  w.protocol = stack::protocol_number(e->protocol);
  // The address exists as text only once it is formatted here, so it needs the entry's buffer.
  // Texts the event already holds are pointed at directly.
  const std::string& destination = own_event_text(entry, to_string(e->destination));
  set_event_text(w.destination, w.destination_len, destination);
  w.request_bytes = e->request_bytes;
  w.limit_bytes = e->limit_bytes;
  return true;
}

bool subscription_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  // Taken before the event is assigned, which is sound because start writes over the same storage
  // and the reference goes on naming the new payload.
  TovrekSubscriptionEvent& s = entry.event.payload.subscription;
  // Has to run before anything is written through s, since it replaces the whole event and would
  // wipe earlier fields.
  auto start = [&](TovrekEventKind kind, uint32_t subscription) {
    entry.event = cx.base_event(kind);
    s.subscription = cx.subscription_handle(subscription);
  };
  if (const auto* e = event.get<ev::Subscribing>()) {
    start(TOVREK_EVENT_KIND_SUBSCRIPTION_CHANGED, e->subscription);
    s.state = TOVREK_SUBSCRIPTION_STATE_REQUESTING;
  } else if (const auto* e = event.get<ev::Subscribed>()) {
    start(TOVREK_EVENT_KIND_SUBSCRIPTION_CHANGED, e->subscription);
    // Moved up by one as in subscription_state_now, so a state has the same number whether the
    // event or the stack supplied it.
    s.state = static_cast<uint32_t>(e->state) + 1;
    s.expires_ms = event_millis(e->expires);
    s.refresh_in_ms = event_millis(e->refresh_in);
  } else if (const auto* e = event.get<ev::SubscriptionForked>()) {
    // The event is about the new sibling; the subscription it came from is given in forked_from.
    start(TOVREK_EVENT_KIND_SUBSCRIPTION_CHANGED, e->sibling);
    s.state = subscription_state_now(cx, e->sibling);
    s.forked_from = cx.subscription_handle(e->subscription);
  } else if (const auto* e = event.get<ev::Notified>()) {
    start(TOVREK_EVENT_KIND_NOTIFIED, e->subscription);
    s.state = subscription_state_now(cx, e->subscription);
    // Only tells the host that dialog information was found; the notification itself goes along as
    // the message.
    s.has_dialog_info = e->info ? 1 : 0;
    set_event_message(entry.event, e->request);
  } else if (const auto* e = event.get<ev::SubscriptionEnded>()) {
    start(TOVREK_EVENT_KIND_SUBSCRIPTION_CHANGED, e->subscription);
    // A planned retry is what separates the two states, so the host should not take this event as
    // final before it has looked at the state.
    s.state = e->retry_in ? TOVREK_SUBSCRIPTION_STATE_RETRYING : TOVREK_SUBSCRIPTION_STATE_ENDED;
    s.reason = static_cast<uint32_t>(e->reason) + 1;
    s.status_code = status_number(e->status);
    s.retry_in_ms = event_millis(e->retry_in);
    set_event_message(entry.event, e->response);
  } else {
    return false;
  }
  return true;
}

bool message_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  TovrekMessageEvent& m = entry.event.payload.message;
  if (const auto* e = event.get<ev::MessageReceived>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_MESSAGE_RECEIVED);
    // Account and call are each optional, and one that is absent keeps what base_event gave it.
    if (e->account) entry.event.account = cx.account_handle(*e->account);
    if (e->call) entry.event.call = cx.call_handle(*e->call);
    set_event_message(entry.event, e->request);
    if (auto type = e->request.header(core::KnownName::ContentType)) {
      set_event_text(m.content_type, m.content_type_len, *type);
    }
    // The body points into the request's own bytes and is empty when located_body finds no usable
    // range.
    set_event_text(m.body, m.body_len, located_body(e->request));
  } else if (const auto* e = event.get<ev::MessageSent>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_MESSAGE_SENT);
    // The handle of the send, by which the host finds out which of its messages this status
    // belongs to.
    m.message = cx.message_send_handle(e->message);
    m.status_code = e->status.code();
    set_event_message(entry.event, e->response);
  } else if (const auto* e = event.get<ev::MessagesWaiting>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_MESSAGES_WAITING);
    m.subscription = cx.subscription_handle(e->subscription);
    m.waiting = e->waiting ? 1 : 0;
    m.new_messages = e->new_;
    m.old_messages = e->old;
    m.urgent_new_messages = e->urgent_new;
    m.urgent_old_messages = e->urgent_old;
    // Text taken from the event, not to be confused with the account handle in entry.event, which
    // this branch does not set.
    if (e->account) set_event_text(m.message_account, m.message_account_len, *e->account);
  } else {
    return false;
  }
  return true;
}

// Both events carry the announcement's handle, so the host can settle what it announced either
// way: with the call that arrived, or with the time waited when none did.
bool announce_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  if (const auto* e = event.get<ev::CallAnnounced>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_CALL_ANNOUNCED);
    entry.event.call = cx.call_handle(e->call);
    entry.event.payload.announce.announcement = cx.announced_call_handle(e->announcement.id);
  } else if (const auto* e = event.get<ev::AnnouncedCallMissing>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_ANNOUNCED_CALL_MISSING);
    entry.event.payload.announce.announcement = cx.announced_call_handle(e->announcement.id);
    entry.event.payload.announce.waited_ms = event_millis(e->waited);
  } else {
    return false;
  }
  return true;
}

// Two stages share one event kind and v.stage tells them apart. The first asks for the certificate
// at a URL and the second brings the verdict. Both carry the call's handle, which ties them
// together.
bool verification_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  TovrekVerificationEvent& v = entry.event.payload.verification;
  if (const auto* e = event.get<ev::CertificateWanted>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_CALLER_VERIFICATION);
    entry.event.call = cx.call_handle(e->call);
    v.stage = TOVREK_VERIFICATION_STAGE_CERTIFICATE_WANTED;
    set_event_text(v.certificate_url, v.certificate_url_len, e->url);
  } else if (const auto* e = event.get<ev::CallerVerified>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_CALLER_VERIFICATION);
    entry.event.call = cx.call_handle(e->call);
    if (e->account) entry.event.account = cx.account_handle(*e->account);
    set_event_message(entry.event, e->request);
    const ua::CallerVerification& verdict = e->verification;
    v.stage = TOVREK_VERIFICATION_STAGE_VERDICT;
    v.outcome = static_cast<uint32_t>(verdict.outcome) + 1;
    v.verstat = v.outcome;
    // Optional parts of the verdict are written only when present. The numbers move up by one, so
    // the first failure reason is 1 and 0 never names a reason.
    if (verdict.failure) v.failure = static_cast<uint32_t>(*verdict.failure) + 1;
    if (verdict.attestation) v.attestation = static_cast<uint32_t>(*verdict.attestation) + 1;
    // The response is a pair, and only its first half is passed on.
    if (verdict.response) v.response_code = verdict.response->first;
    v.refused = verdict.refused ? 1 : 0;
    if (verdict.certificate_url) set_event_text(v.certificate_url, v.certificate_url_len, *verdict.certificate_url);
    if (verdict.orig) set_event_text(v.orig, v.orig_len, *verdict.orig);
    if (verdict.origid) set_event_text(v.origid, v.origid_len, *verdict.origid);
    if (verdict.detail) set_event_text(v.detail, v.detail_len, *verdict.detail);
  } else {
    return false;
  }
  return true;
}

bool resolve_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  const auto* e = event.get<ev::ResolveNeeded>();
  if (!e) return false;
  entry.event = cx.base_event(TOVREK_EVENT_KIND_RESOLVE_NEEDED);
  TovrekResolveEvent& r = entry.event.payload.resolve;
  r.dialog = cx.pending_dialog_handle({e->dialog.index, e->dialog.generation});
  // IPv6 literals keep their brackets.
  const std::string& host = own_event_text(entry, to_string(e->host));
  set_event_text(r.host, r.host_len, host);
  // A port or protocol of 0 tells the host that the event named none.
  r.port = e->port.value_or(0);
  r.protocol = e->protocol ? stack::protocol_number(*e->protocol) : 0;
  return true;
}

bool conference_presence_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  if (const auto* e = event.get<ev::ConferenceChanged>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_CONFERENCE_CHANGED);
    TovrekConferenceEvent& c = entry.event.payload.conference;
    c.subscription = cx.subscription_handle(e->subscription);
    // An update that is neither applied nor ended is reported as 0.
    c.update = e->update == ua::ConferenceUpdate::Applied ? TOVREK_CONFERENCE_UPDATE_APPLIED
               : e->update == ua::ConferenceUpdate::Ended ? TOVREK_CONFERENCE_UPDATE_ENDED
                                                          : 0;
    // Version and user count come from what the stack holds now and not from the event. If it
    // holds nothing for the subscription, both keep base_event's values.
    if (const ua::HeldConference* held = cx.inner().stack.subscription_conference(e->subscription)) {
      // An ended conference reports version 0 even when the held copy has one; its users are still
      // counted.
      c.version = e->update == ua::ConferenceUpdate::Ended ? 0 : held->version.value_or(0);
      c.users = saturating_u32(held->users.size());
    }
  } else if (const auto* e = event.get<ev::PresenceChanged>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_PRESENCE_CHANGED);
    TovrekPresenceEvent& p = entry.event.payload.presence;
    const ua::Presence& doc = e->presence;
    p.kind = TOVREK_PRESENCE_KIND_WATCHED;
    p.subscription = cx.subscription_handle(e->subscription);
    bool open = false;
    bool stated = false;
    // Folds the tuples into one status: a single open tuple makes the whole open, and closed needs
    // at least one stated status and none open. Closed and unstated give closed, closed and open
    // give open, and tuples that all state nothing give 0.
    for (const ua::Tuple& t : doc.tuples) {
      if (!t.basic) continue;
      stated = true;
      open = open || *t.basic == ua::Basic::Open;
    }
    p.basic = open ? TOVREK_BASIC_OPEN : stated ? TOVREK_BASIC_CLOSED : 0;
    // Only the first activity is passed on; with none listed the field is not written.
    if (doc.person && !doc.person->activities.empty()) {
      auto kind = doc.person->activities.front().kind;
      // Away, busy, on the phone, meeting, vacation; any other as 6.
      p.activity = kind <= ua::Activity::Kind::Vacation ? static_cast<uint32_t>(kind) + 1 : TOVREK_ACTIVITY_OTHER;
    }
    set_event_text(p.entity, p.entity_len, doc.entity);
    // The document's own first note wins. Otherwise the loop takes the first note of the first
    // tuple that has one and stops as soon as note is set, so with notes on the second and third
    // tuples the second's is used.
    const ua::Note* note = doc.notes.empty() ? nullptr : &doc.notes.front();
    for (size_t i = 0; !note && i < doc.tuples.size(); ++i) {
      if (!doc.tuples[i].notes.empty()) note = &doc.tuples[i].notes.front();
    }
    if (note) set_event_text(p.note, p.note_len, note->text);
  } else if (const auto* e = event.get<ev::Publication>()) {
    // A publication shares its event kind with watched presence, and p.kind tells them apart. It
    // is tied to an account, where the other is tied to a subscription.
    entry.event = cx.base_event(TOVREK_EVENT_KIND_PRESENCE_CHANGED);
    entry.event.account = cx.account_handle(e->account);
    TovrekPresenceEvent& p = entry.event.payload.presence;
    p.kind = TOVREK_PRESENCE_KIND_PUBLICATION;
    namespace pe = ua::publication_event;
    // The variant holds one outcome at a time, so the times are filled only for a published state
    // and the failure and status code only for a failed one.
    if (const auto* published = std::get_if<pe::Published>(&e->event)) {
      p.publication_state = TOVREK_PUBLICATION_STATE_PUBLISHED;
      p.expires_ms = event_millis(published->expires);
      p.refresh_in_ms = event_millis(published->refresh_in);
    } else if (std::holds_alternative<pe::Removed>(e->event)) {
      p.publication_state = TOVREK_PUBLICATION_STATE_REMOVED;
    } else if (std::holds_alternative<pe::Expired>(e->event)) {
      p.publication_state = TOVREK_PUBLICATION_STATE_EXPIRED;
    } else if (const auto* failed = std::get_if<pe::Failed>(&e->event)) {
      p.publication_state = TOVREK_PUBLICATION_STATE_FAILED;
      p.failure = static_cast<uint32_t>(failed->reason) + 1;
      p.status_code = status_number(failed->status);
    }
  } else {
    return false;
  }
  return true;
}

bool locate_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  TovrekLocateEvent& l = entry.event.payload.locate;
  if (const auto* e = event.get<ev::LookupWanted>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_LOOKUP_WANTED);
    entry.event.account = cx.account_handle(e->account);
    // Record types count from 0 inside and from 1 for the host, as the failure reasons below do.
    l.record = static_cast<uint32_t>(e->query.record) + 1;
    set_event_text(l.name, l.name_len, e->query.name);
  } else if (const auto* e = event.get<ev::Located>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_LOCATED);
    entry.event.account = cx.account_handle(e->account);
    // The targets are joined by commas in the event's order, with no comma before the first or
    // after the last; no targets give an empty text. The list is finished before it goes to
    // own_event_text, because the host's pointer must be taken from the final buffer.
    std::string targets;
    for (const SocketAddress& target : e->targets) {
      if (!targets.empty()) targets += ',';
      targets += to_string(target);
    }
    set_event_text(l.targets, l.targets_len, own_event_text(entry, std::move(targets)));
  } else if (const auto* e = event.get<ev::LocateFailed>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_LOCATE_FAILED);
    entry.event.account = cx.account_handle(e->account);
    l.failure = static_cast<uint32_t>(e->reason) + 1;
    l.retry_in_ms = event_millis(e->retry_in);
  } else {
    return false;
  }
  return true;
}

bool challenge_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  const auto* e = event.get<ev::ChallengeDeclined>();
  if (!e) return false;
  entry.event = cx.base_event(TOVREK_EVENT_KIND_CHALLENGE_DECLINED);
  entry.event.account = cx.account_handle(e->account);
  TovrekChallengeEvent& c = entry.event.payload.challenge;
  c.refusal = static_cast<uint32_t>(e->why) + 1;
  // Two texts have to share the entry's one buffer, so they are joined and then cut apart: the
  // server, a newline, and the realms with newlines between them. The server's length is noted
  // before the first newline is added.
  std::string text = to_string(e->from);
  size_t server_len = text.size();
  text += '\n';
  for (size_t i = 0; i < e->realms.size(); ++i) {
    if (i > 0) text += '\n';
    text += e->realms[i];
  }
  // Both pieces are cut from the entry's buffer. With a server text of 14 characters the server is
  // the first 14 and the realms start at 15, past the newline. Without realms the text ends at
  // that newline, and a substr starting exactly at the end gives an empty view and does not throw.
  std::string_view all = own_event_text(entry, std::move(text));
  set_event_text(c.server, c.server_len, all.substr(0, server_len));
  set_event_text(c.realms, c.realms_len, all.substr(server_len + 1));
  return true;
}

bool token_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  const auto* e = event.get<ev::TokenRequired>();
  if (!e) return false;
  entry.event = cx.base_event(TOVREK_EVENT_KIND_TOKEN_REQUIRED);
  entry.event.account = cx.account_handle(e->account);
  TovrekTokenEvent& t = entry.event.payload.token;
  const core::BearerChallenge& challenge = e->challenge;
  // 1 for a proxy's challenge and 2 for any other.
  t.proxy = challenge.proxy ? 1 : 2;
  // The only text that has to be built, so it gets the buffer; the rest point into the challenge.
  set_event_text(t.server, t.server_len, own_event_text(entry, to_string(e->from)));
  if (challenge.realm) set_event_text(t.realm, t.realm_len, *challenge.realm);
  // The scope and the authorization server are optional twice over, present or not and then with a
  // value or without. Both levels are tested before the text is read, and either one missing
  // leaves the field unwritten.
  if (challenge.scope && *challenge.scope) set_event_text(t.scope, t.scope_len, **challenge.scope);
  if (challenge.authz_server && *challenge.authz_server) {
    set_event_text(t.authz_server, t.authz_server_len, **challenge.authz_server);
  }
  if (const auto& error = challenge.error) {
    using K = core::BearerError::Kind;
    // Indexed by the error kind, so the order must follow the enumerators. A kind added ahead of
    // Other needs its code here too, or the subscript would pick the wrong text or run past the
    // end.
    static constexpr std::string_view kCodes[] = {"invalid_request", "invalid_token", "insufficient_scope",
                                                  "invalid_scope"};
    t.error = static_cast<uint32_t>(error->kind) + 1;
    // Other has no entry in the table and must be kept away from it; its code is the challenge's
    // own text, if it has one.
    if (error->kind != K::Other) {
      set_event_text(t.error_code, t.error_code_len, kCodes[static_cast<size_t>(error->kind)]);
    } else if (error->text) {
      set_event_text(t.error_code, t.error_code_len, *error->text);
    }
  }
  return true;
}

// A lifecycle event that is not plainly back to running, or still has a rung or a next attempt,
// returns false as though it belonged to another family. In the gave-up event the rung is rotated:
// internal 0 becomes 1, and 4 becomes (4 + 1) % 5, which is 0.
bool recovery_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  if (const auto* e = event.get<ev::Lifecycle>()) {
    // Only back to running is news to the host.
    if (e->state != ua::LifecycleState::Running || e->rung || e->next_in) return false;
    entry.event = cx.base_event(TOVREK_EVENT_KIND_RECOVERY);
    entry.event.payload.recovery.state = TOVREK_RECOVERY_OUTCOME_RUNNING;
  } else if (const auto* e = event.get<ev::RecoveryGaveUp>()) {
    entry.event = cx.base_event(TOVREK_EVENT_KIND_RECOVERY);
    TovrekRecoveryEvent& r = entry.event.payload.recovery;
    r.state = TOVREK_RECOVERY_OUTCOME_GAVE_UP;
    // Internal distrust ... give up; the host's give up is 0.
    r.rung = (static_cast<uint32_t>(e->rung) + 1) % 5;
    r.reason = static_cast<uint32_t>(e->reason) + 1;
    r.unverified = saturating_u32(e->unverified);
  } else {
    return false;
  }
  return true;
}

// The stack's recorded failure, when there is one, decides the error, and a missing record means
// the keep-alive went unanswered. Recorded kinds are rotated like the recovery rung: refused goes
// from 0 to 1, closed from 4 to 5, and other from 5 to 6 % 6, which is 0.
bool flow_failed_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  const auto* e = event.get<ev::FlowFailed>();
  if (!e) return false;
  entry.event = cx.base_event(TOVREK_EVENT_KIND_TRANSPORT_FAILED);
  TovrekTransportFailedEvent& f = entry.event.payload.transport_failed;
  f.transport = e->transport;
  // The event names only the transport, so the protocol is asked of the stack, and 0 is reported
  // when it has no answer.
  auto protocol = cx.inner().stack.transport_protocol(e->transport);
  f.protocol = protocol ? stack::protocol_number(*protocol) : 0;
  f.tls = TOVREK_TLS_FAILURE_NONE;
  const ua::LinkFailure* recorded = cx.inner().stack.link_failure(e->transport);
  if (recorded == nullptr) {
    // A flow with no recorded failure stopped answering its keep-alives.
    f.error = TOVREK_TRANSPORT_ERROR_TIMED_OUT;
    set_event_text(f.detail, f.detail_len,
                   own_event_text(entry, "no answer to a keep-alive ping within ten seconds (RFC 5626 section 4.4.1)"));
    return true;
  }
  // The agent's kinds refused, reset, unreachable, timed out, closed, other
  // are the host's 1 to 5 and 0.
  f.error = (static_cast<uint32_t>(recorded->end) + 1) % 6;
  // Copied into the entry because the recorded text belongs to the stack and not to the event. An
  // empty text leaves the detail unwritten.
  if (!recorded->text.empty()) set_event_text(f.detail, f.detail_len, own_event_text(entry, recorded->text));
  return true;
}

}  // namespace tovrek::ffi
