// Registration and call events (kinds 2 to 9, 13, 14, 27 and 45).
#include <array>
#include <limits>

#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/events/event_converters.hpp"
#include "tovrek-ffi/events/event_numbers.hpp"

namespace tovrek::ffi {
namespace {

namespace ev = ua::event;

// The agent's registration state byte (idle, registering, registered,
// refreshing, unverified, retrying, unregistered, failed, restored, not
// registering) as the ABI numbers it.
constexpr std::array<TovrekRegistrationState, 10> kRegistrationStates{
    TOVREK_REGISTRATION_STATE_IDLE,       TOVREK_REGISTRATION_STATE_REGISTERING,  TOVREK_REGISTRATION_STATE_REGISTERED,
    TOVREK_REGISTRATION_STATE_REFRESHING, TOVREK_REGISTRATION_STATE_UNVERIFIED,   TOVREK_REGISTRATION_STATE_RETRYING,
    TOVREK_REGISTRATION_STATE_UNREGISTERED, TOVREK_REGISTRATION_STATE_FAILED,    TOVREK_REGISTRATION_STATE_RESTORED,
    TOVREK_REGISTRATION_STATE_NOT_REGISTERING};

}  // namespace

// The agent's byte is an index into kRegistrationStates, so 3 gives REFRESHING. The size check
// keeps a byte past the table, such as the 255 the agent answers for an unknown account, from
// reading out of bounds; it gives NONE instead.
TovrekRegistrationState registration_state_number(uint8_t agent_state) {
  return agent_state < kRegistrationStates.size() ? kRegistrationStates[agent_state] : TOVREK_REGISTRATION_STATE_NONE;
}

namespace {


// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a Kind is added. The 0 after it is reached just by a value outside the enum, and equals
// what the zeroed event holds when no mode was given.
TovrekAnswerMode answer_mode_number(const ua::AnswerMode& mode) {
  switch (mode.kind) {
    case ua::AnswerMode::Kind::Auto:
      return TOVREK_ANSWER_MODE_AUTO;
    case ua::AnswerMode::Kind::Manual:
      return TOVREK_ANSWER_MODE_MANUAL;
    case ua::AnswerMode::Kind::Other:
      return TOVREK_ANSWER_MODE_OTHER;
  }
  return 0;
}

// The flags are independent and may be combined; with none of them set the result is 0. `none` is
// reported as a flag of its own and does not clear the others.
uint32_t privacy_bits(const ua::Privacy& p) {
  return (p.header ? TOVREK_PRIVACY_HEADER : 0) | (p.session ? TOVREK_PRIVACY_SESSION : 0) |
         (p.user ? TOVREK_PRIVACY_USER : 0) | (p.id ? TOVREK_PRIVACY_ID : 0) |
         (p.critical ? TOVREK_PRIVACY_CRITICAL : 0) | (p.none ? TOVREK_PRIVACY_NONE : 0);
}

// Expects `c` zeroed: members whose source is absent are left untouched and so read 0 or empty.
// The texts point into `id`, which must therefore live as long as the event; build_call_event sees
// to that.
void fill_identity(TovrekCallEvent& c, const ua::CallIdentity& id) {
  set_event_text(c.from_uri, c.from_uri_len, id.from_uri);
  set_event_text(c.from_display, c.from_display_len, id.from_display);
  set_event_text(c.to_uri, c.to_uri_len, id.to_uri);
  set_event_text(c.call_id, c.call_id_len, id.call_id);
  const ua::CallerIdentity& caller = id.caller;
  c.identity_trusted = caller.trusted ? 1 : 0;
  // RFC 3325 section 8: an asserted identity counts only from a trusted peer.
  if (caller.trusted) {
    // One party is reported even when several were given: the first asserted one, or the first
    // remote party when nothing was asserted. With neither, the asserted texts stay empty.
    const ua::Party* asserted = !caller.asserted.empty()       ? &caller.asserted.front()
                                : !caller.remote_party.empty() ? &caller.remote_party.front().party
                                                               : nullptr;
    if (asserted) {
      set_event_text(c.asserted_uri, c.asserted_uri_len, asserted->uri);
      set_event_text(c.asserted_display, c.asserted_display_len, asserted->display);
    }
    // Shifted by one so that 0 can mean "no verstat": kind 0 is sent as 1. The other optional
    // enums below use the same shift.
    if (caller.verstat) c.verstat = static_cast<uint32_t>(caller.verstat->kind) + 1;
  }
  // From here on the members are filled whether or not the peer is trusted; identity_trusted tells
  // the host which case it has.
  c.privacy = privacy_bits(caller.privacy);
  if (!caller.diversions.empty()) {
    // The host gets the front entry's URI and reason, and diversion_count tells it how many there
    // were. With three diversions it sees the first one's texts and a count of 3.
    const ua::Diversion& top = caller.diversions.front();
    set_event_text(c.diverted_from, c.diverted_from_len, top.party.uri);
    if (top.reason) set_event_text(c.diversion_reason, c.diversion_reason_len, *top.reason);
  }
  c.diversion_count = saturating_u32(caller.diversions.size());
  c.history_count = saturating_u32(caller.history.size());
  const ua::Answering& answering = id.answering;
  // The required flag is written together with the mode, so a 0 there says "not required" just
  // when answer_mode is not 0.
  if (answering.answer_mode) {
    c.answer_mode = answer_mode_number(answering.answer_mode->mode);
    c.answer_mode_required = answering.answer_mode->required ? 1 : 0;
  }
  if (answering.priv_answer_mode) {
    c.priv_answer_mode = answer_mode_number(answering.priv_answer_mode->mode);
    c.priv_answer_mode_required = answering.priv_answer_mode->required ? 1 : 0;
  }
  // A separate flag is needed because 0 ms is a valid delay and could not be told from "no delay
  // given" by the number alone.
  if (answering.answer_after) {
    c.has_answer_after = 1;
    c.answer_after_ms = event_millis(*answering.answer_after);
  }
  if (answering.source) c.ring_source = static_cast<uint32_t>(*answering.source) + 1;
  if (!answering.alert_info.empty()) set_event_text(c.alert_info, c.alert_info_len, answering.alert_info.front());
  // Attestation and failure are optional inside the verification, so a set verification may come
  // with either of them still 0.
  if (const auto& verified = caller.verification) {
    c.verification = static_cast<uint32_t>(verified->outcome) + 1;
    if (verified->attestation) c.attestation = static_cast<uint32_t>(*verified->attestation) + 1;
    if (verified->failure) c.verification_failure = static_cast<uint32_t>(*verified->failure) + 1;
  }
}

// The Reason values of the ending message: the last of each protocol wins
// its cause, the first gives the text.
void fill_causes(TovrekCallEvent& c, const std::vector<ua::Reason>& causes) {
  // A Q.850 reason with cause 16 followed by a SIP reason with cause 486 gives cause_q850 16 and
  // cause_sip 486. A later reason of the same protocol that has no cause sets that member back to
  // 0.
  for (const ua::Reason& r : causes) {
    if (r.protocol.kind == ua::ReasonProtocol::Kind::Sip) c.cause_sip = r.cause.value_or(0);
    if (r.protocol.kind == ua::ReasonProtocol::Kind::Q850) c.cause_q850 = r.cause.value_or(0);
  }
  // The text comes from the front reason alone; when that one has none, a text further down the
  // list is not used.
  if (!causes.empty() && causes.front().text) set_event_text(c.cause_text, c.cause_text_len, *causes.front().text);
}

// Starts a call event of `call`: the shared members and the call's handle.
TovrekCallEvent& start_call_event(EventConversion& cx, OutboxEntry& entry, TovrekEventKind kind, uint32_t call) {
  // base_event replaces the whole event, so it has to come first, and callers may set the message,
  // the account or `other` only after this function returns. The reference returned points into
  // `entry`, through which they fill the members of their own kind.
  entry.event = cx.base_event(kind);
  entry.event.call = cx.call_handle(call);
  entry.event.payload.call = build_call_event(cx, call, entry);
  return entry.event.payload.call;
}

}  // namespace

// Gives the members shared by the call events: the state, and the identity when one is on record.
// The record is put there by agent_event before conversion starts.
TovrekCallEvent build_call_event(EventConversion& cx, uint32_t call, OutboxEntry& entry) {
  TovrekCallEvent c{};
  // This is the call's state at conversion, which may already be later than the one in which the
  // event was raised.
  uint8_t state = cx.inner().stack.call_state(call);
  // 255 stands for no state and is caught before the shift, which would otherwise turn it into
  // 256. The rest move up by one, so state 0 is sent as 1.
  c.state = state == 255 ? TOVREK_CALL_STATE_NONE : uint32_t{state} + 1;
  const auto& identities = cx.inner().event_state.call_identities;
  auto record = identities.find(call);
  if (record == identities.end()) return c;
  // The entry takes its own share of the record, because the texts set below point into it and
  // finish drops the map's share when the call ends, before the host has read the event.
  entry.records[2] = record->second;
  fill_identity(c, *record->second);
  return c;
}

namespace {

// What the agent answers for an account it does not hold.
constexpr uint8_t kNoRegistration = 255;

// The state the registration entered when the agent raised the event. The
// agent's state at conversion may have moved on since (a removal sent
// before the poll reads "unregistered" long before the registrar took it).
ua::RegistrationState state_raised_with(const ua::Event& event) {
  using S = ua::RegistrationState;
  // Expects one of the six registration events that registration_events lets through; another type
  // would fall to the last line and read as Failed.
  if (event.get<ev::Registering>()) return S::Registering;
  if (event.get<ev::Registered>()) return S::Registered;
  if (event.get<ev::Refreshing>()) return S::Refreshing;
  if (event.get<ev::Unregistered>()) return S::Unregistered;
  if (event.get<ev::Unverified>()) return S::Unverified;
  // A failure with a retry scheduled retries; one without stopped for good.
  const auto* failed = event.get<ev::RegistrationFailed>();
  return failed && failed->retry_in ? S::Retrying : S::Failed;
}

}  // namespace

// Claims an event by finding its account: the visit yields an id for the six registration types
// and nothing for the rest. On false `entry` is untouched, so the next converter starts from a
// clean one.
bool registration_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  std::optional<uint32_t> account = std::visit(
      [](const auto& e) -> std::optional<uint32_t> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Registering> || std::is_same_v<T, ev::Registered> ||
                      std::is_same_v<T, ev::Refreshing> || std::is_same_v<T, ev::RegistrationFailed> ||
                      std::is_same_v<T, ev::Unregistered> || std::is_same_v<T, ev::Unverified>) {
          return e.account;
        }
        return std::nullopt;
      },
      event.value);
  if (!account) return false;
  entry.event = cx.base_event(TOVREK_EVENT_KIND_REGISTRATION_CHANGED);
  entry.event.account = cx.account_handle(*account);
  TovrekRegistrationEvent& r = entry.event.payload.registration;
  // An account the agent no longer holds is reported with state NONE, whatever the event itself
  // says, though its handle and the details below are still filled.
  const bool known = cx.inner().stack.registration_state(*account) != kNoRegistration;
  // The enum's value becomes the index into kRegistrationStates, so the enum and that table must
  // keep the same order.
  r.state = known ? registration_state_number(static_cast<uint8_t>(state_raised_with(event)))
                  : TOVREK_REGISTRATION_STATE_NONE;
  if (const auto* registered = event.get<ev::Registered>()) {
    r.expires_ms = event_millis(registered->expires);
    r.refresh_in_ms = event_millis(registered->refresh_in);
    set_event_message(entry.event, registered->response);
  } else if (const auto* failed = event.get<ev::RegistrationFailed>()) {
    r.failure = static_cast<uint32_t>(failed->reason) + 1;
    r.status_code = status_number(failed->status);
    // The same retry_in decides between Retrying and Failed in state_raised_with, so a retry delay
    // goes with the Retrying state.
    r.retry_in_ms = event_millis(failed->retry_in);
    set_event_message(entry.event, failed->response);
  }
  return true;
}

// Tests the event against one type after another; an event holds a single type, so the order of
// the branches does not change the result. The messages and SDP bodies are set as views into
// `event`, which is why agent_event passes the copy its entry holds.
bool call_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry) {
  if (const auto* e = event.get<ev::IncomingCall>()) {
    start_call_event(cx, entry, TOVREK_EVENT_KIND_INCOMING_CALL, e->call);
    // A call matched to no account leaves the account member as base_event made it.
    if (e->account) entry.event.account = cx.account_handle(*e->account);
    set_event_message(entry.event, e->request);
  } else if (const auto* e = event.get<ev::CallProgress>()) {
    start_call_event(cx, entry, TOVREK_EVENT_KIND_CALL_PROGRESS, e->call).status_code = e->status.code();
    set_event_message(entry.event, e->response);
  } else if (const auto* e = event.get<ev::CallForked>()) {
    // The sibling may get its handle here for the first time. Its identity was already copied from
    // the forked call by agent_event.
    start_call_event(cx, entry, TOVREK_EVENT_KIND_CALL_FORKED, e->call).other = cx.call_handle(e->sibling);
  } else if (const auto* e = event.get<ev::CallConfirmed>()) {
    start_call_event(cx, entry, TOVREK_EVENT_KIND_CALL_CONFIRMED, e->call);
    set_event_message(entry.event, e->response);
  } else if (const auto* e = event.get<ev::SessionChanged>()) {
    TovrekCallEvent& c = start_call_event(cx, entry, TOVREK_EVENT_KIND_SESSION_CHANGED, e->call);
    c.held_here = e->hold.local ? 1 : 0;
    c.held_there = e->hold.remote ? 1 : 0;
    // Both levels are checked because the body is reached through two dereferences; either may be
    // empty, and the SDP text then stays empty.
    if (e->local && *e->local) set_event_text(c.local_sdp, c.local_sdp_len, ByteSpan(**e->local));
    if (e->remote && *e->remote) set_event_text(c.remote_sdp, c.remote_sdp_len, ByteSpan(**e->remote));
  } else if (const auto* e = event.get<ev::Reoffer>()) {
    start_call_event(cx, entry, TOVREK_EVENT_KIND_SESSION_OFFERED, e->call);
    set_event_message(entry.event, e->request);
  } else if (const auto* e = event.get<ev::SessionChangeFailed>()) {
    TovrekCallEvent& c = start_call_event(cx, entry, TOVREK_EVENT_KIND_SESSION_CHANGE_FAILED, e->call);
    c.status_code = status_number(e->status);
    c.retry_in_ms = event_millis(e->retry_in);
    set_event_message(entry.event, e->response);
  } else if (const auto* e = event.get<ev::CallReplaced>()) {
    // The event belongs to the new call, and `other` names the one it took the place of.
    start_call_event(cx, entry, TOVREK_EVENT_KIND_CALL_REPLACED, e->call).other = cx.call_handle(e->replaced);
  } else if (const auto* e = event.get<ev::CallEnded>()) {
    // The handle is still valid here, since finish releases it after the poll's events are
    // converted.
    TovrekCallEvent& c = start_call_event(cx, entry, TOVREK_EVENT_KIND_CALL_ENDED, e->call);
    c.end_reason = static_cast<uint32_t>(e->reason) + 1;
    c.status_code = status_number(e->status);
    fill_causes(c, e->causes);
    // A response, when there is one, is preferred as the message; otherwise the request is passed
    // on.
    if (e->response) {
      set_event_message(entry.event, *e->response);
    } else {
      set_event_message(entry.event, e->request);
    }
  } else if (const auto* e = event.get<ev::DtmfSent>()) {
    TovrekCallEvent& c = start_call_event(cx, entry, TOVREK_EVENT_KIND_DTMF_SENT, e->call);
    // Going through unsigned char keeps a negative char from being sign-extended into a huge
    // number where char is signed.
    c.digit = static_cast<unsigned char>(e->digit);
    c.status_code = e->status.code();
  } else if (const auto* e = event.get<ev::CallAddressWanted>()) {
    start_call_event(cx, entry, TOVREK_EVENT_KIND_CALL_ADDRESS_WANTED, e->call);
  } else {
    // Leaves `entry` as it came, for the converters tried after this one.
    return false;
  }
  return true;
}

}  // namespace tovrek::ffi
