/*
 * Turns what the stack hands out during one poll into host events in the outbox.
 * convert_stack_events builds an EventConversion, lets Stack::poll_events call it back with the
 * events, then calls finish. An agent event is offered to registration_events, call_events and the
 * kAgentConverters table until one claims it; the other kinds go straight to their own builder,
 * and farewells go to a ring instead of the outbox. Handles of things that ended are noted on the
 * way and released in finish, so later events of the same poll can still name them.
 */
#include "tovrek-ffi/events/event_conversion.hpp"

#include <array>
#include <limits>
#include <variant>

#include "tovrek-ffi/events/event_converters.hpp"
#include "tovrek-ffi/events/event_numbers.hpp"
#include "tovrek-ffi/events/nat_poll.hpp"
#include "tovrek-ffi/events/poll_event_builders.hpp"
#include "tovrek-ffi/network/network_test.hpp"
#include "tovrek-ffi/signalling/transport_failures.hpp"

namespace tovrek::ffi {
namespace {

namespace ev = ua::event;

constexpr std::string_view kNoHandle = "no handle left";

// Works for plain ids and for the dialog key pair alike. When the table has no handle to give, the
// event still goes out, with TOVREK_HANDLE_NONE in that place.
template <class Table, class Value>
TovrekHandle event_handle_found_or_minted(Table& table, const Value& value) {
  auto handle = table.handle_for(value, kNoHandle);
  return handle ? *handle : TOVREK_HANDLE_NONE;
}

// Stops at the maximum instead of wrapping to 0, which would read as nothing missed.
void count_unclaimed(uint64_t& unclaimed) {
  if (unclaimed != std::numeric_limits<uint64_t>::max()) ++unclaimed;
}

// The request an event leaves waiting until the host answers it.
std::optional<OutboxEntry::Awaited> awaited_answer(const ua::Event& event) {
  using Kind = OutboxEntry::Awaited::Kind;
  if (const auto* e = event.get<ev::IncomingCall>()) return OutboxEntry::Awaited{Kind::Call, e->call};
  if (const auto* e = event.get<ev::TransferRequested>()) return OutboxEntry::Awaited{Kind::Transfer, e->call};
  // A referral shares Kind::Transfer but carries the referral's id, not a call's.
  if (const auto* e = event.get<ev::ReferralRequested>()) return OutboxEntry::Awaited{Kind::Transfer, e->referral};
  return std::nullopt;
}

// Tried in this order after the registration and call kinds; the first
// that claims the event wins.
constexpr std::array<AgentConverter, 13> kAgentConverters{
    transfer_events,  transport_wanted_event, subscription_events,        message_events, announce_events,
    verification_event, resolve_event,        conference_presence_events, locate_events,  challenge_event,
    token_event,      recovery_event,         flow_failed_event,
};

}  // namespace

// A short string may keep its characters inside the object, so moving the string would leave
// pointers into it dangling. On the heap the object stays put while its owner is moved.
std::unique_ptr<const std::string> event_text_buffer(std::string text) {
  return std::make_unique<const std::string>(std::move(text));
}

// Converters rely on the zeroing: a member they do not set reads as 0, meaning absent.
TovrekEvent EventConversion::base_event(TovrekEventKind kind) const {
  TovrekEvent event{};
  event.size = sizeof(TovrekEvent);
  event.stack = stack_;
  event.kind = kind;
  return event;
}

TovrekHandle EventConversion::account_handle(uint32_t id) { return event_handle_found_or_minted(inner_.accounts, id); }
TovrekHandle EventConversion::call_handle(uint32_t id) { return event_handle_found_or_minted(inner_.calls, id); }
TovrekHandle EventConversion::subscription_handle(uint32_t id) { return event_handle_found_or_minted(inner_.subscriptions, id); }
TovrekHandle EventConversion::message_send_handle(uint32_t id) { return event_handle_found_or_minted(inner_.message_sends, id); }
TovrekHandle EventConversion::announced_call_handle(uint32_t id) {
  return event_handle_found_or_minted(inner_.announced_calls, id);
}
// The key is the dialog's index and generation, in that order, as finish uses it to release the
// handle.
TovrekHandle EventConversion::pending_dialog_handle(std::pair<uint32_t, uint32_t> key) {
  return event_handle_found_or_minted(inner_.pending_dialogs, key);
}

void EventConversion::started() { outbox_.emplace_back().event = base_event(TOVREK_EVENT_KIND_STARTED); }

void EventConversion::transport_failed(stack::TransportFailureRecord& record) {
  outbox_.push_back(transport_failed_entry(stack_, std::move(record)));
}

void EventConversion::media_event(uint32_t call, session::MediaEvent& event,
                                  const std::shared_ptr<session::SharedMediaSession>& session) {
  // Must run before the conversion, which moves the event away.
  if (inner_.device_mode) queue_audio_attach(call, event, session);
  outbox_.push_back(convert_media_event(*this, call, std::move(event)));
}

void EventConversion::nat_report(stack::NatReport& report) { outbox_.push_back(nat_report_entry(stack_, report)); }

void EventConversion::relay_report(engine::RelayOutcome& outcome) {
  outbox_.push_back(nat_relay_event(stack_, outcome));
}

void EventConversion::turn_stream(stack::TurnStream& stream) { outbox_.push_back(turn_stream_entry(stack_, stream)); }

// Records the identity first, because build_call_event looks it up during conversion, then notes
// endings, and only then converts.
void EventConversion::agent_event(ua::Event& event, const stack::AgentEventFacts& facts) {
  EventState& state = inner_.event_state;
  if (auto* incoming = std::get_if<ev::IncomingCall>(&event.value)) {
    // The event's own identity is preferred; the one in `facts` fills in when it has none. With
    // neither, no record is made and the call's events carry just its state.
    std::optional<ua::CallIdentity> identity = incoming->identity;
    if (!identity) identity = facts.identity;
    if (identity) {
      state.call_identities[incoming->call] = std::make_shared<const ua::CallIdentity>(std::move(*identity));
    }
  } else if (const auto* forked = event.get<ev::CallForked>()) {
    auto record = state.call_identities.find(forked->call);
    // Both calls share one record, but each has its own map entry, so the end of one leaves the
    // other's identity in place.
    if (record != state.call_identities.end()) state.call_identities[forked->sibling] = record->second;
  }
  // Has to come before the early return and before the event is moved: the call the host never
  // heard of needs its handle and identity released too.
  remember_endings(event, facts);
  // The end of a call the host was never told of names a handle it never got.
  if (const auto* ended = event.get<ev::CallEnded>(); ended && state.unheard_calls.erase(ended->call) > 0) {
    count_unclaimed(unclaimed_);
    return;
  }

  OutboxEntry entry;
  // The event moves to the heap so that texts pointing into it stay valid when the entry moves
  // into the outbox. From here on `event` is moved from; use `held`.
  auto holder = std::make_shared<const ua::Event>(std::move(event));
  entry.records[0] = holder;
  const ua::Event& held = *holder;
  // The short circuit and the loop's `!claimed` stop at the first converter that answers true. An
  // entry nobody claims is dropped and just counted.
  bool claimed = registration_events(*this, held, entry) || call_events(*this, held, entry);
  for (size_t i = 0; !claimed && i < kAgentConverters.size(); ++i) claimed = kAgentConverters[i](*this, held, entry);
  if (!claimed) {
    count_unclaimed(unclaimed_);
    return;
  }
  entry.awaited = awaited_answer(held);
  outbox_.push_back(std::move(entry));
}

// Leaves requests that run_audio_housekeeping works off later: one with a session attaches the
// call, one without detaches it.
void EventConversion::queue_audio_attach(uint32_t call, const session::MediaEvent& event,
                                         const std::shared_ptr<session::SharedMediaSession>& session) {
  bool started = std::holds_alternative<session::MediaEvent::Started>(event.value);
  if (!started && !std::holds_alternative<session::MediaEvent::Ended>(event.value)) return;
  std::shared_ptr<session::SharedMediaSession> attached;
  if (started) {
    attached = session;
    // A start without a session must not be queued, since the empty pointer would be taken for a
    // detach.
    if (!attached) return;
  }
  TovrekHandle handle = call_handle(call);
  if (handle == TOVREK_HANDLE_NONE) return;
  inner_.audio_attach.push_back(AudioAttachRequest{std::move(attached), handle, call});
}

// Only notes ids and releases nothing. It reads the event, so it must be called before agent_event
// moves it.
void EventConversion::remember_endings(const ua::Event& event, const stack::AgentEventFacts& facts) {
  if (const auto* ended = event.get<ev::CallEnded>()) ended_calls_.push_back(EndedCall{ended->call, facts.dialog});
  if (const auto* sent = event.get<ev::MessageSent>()) sent_messages_.push_back(sent->message);
  if (const auto* lapsed = event.get<ev::ReferralLapsed>()) lapsed_referrals_.push_back(lapsed->referral);
  // An announcement ends with the call it announced or with its missing call.
  if (const auto* announced = event.get<ev::CallAnnounced>()) ended_announcements_.push_back(announced->announcement.id);
  if (const auto* missing = event.get<ev::AnnouncedCallMissing>())
    ended_announcements_.push_back(missing->announcement.id);
}

void EventConversion::farewells(engine::FarewellQueues& queues) {
  FarewellRing& ring = inner_.event_state.farewells;
  // The handle is looked up now because the ring outlives this poll, while the call's entry in the
  // table may be released at its end. Datagrams are marked UDP; stream farewells bring their own
  // protocol.
  for (engine::Farewell& f : queues.datagrams) {
    ring.push(StackFarewell{std::move(f.bytes), f.destination, call_handle(f.call), TOVREK_TRANSPORT_UDP});
  }
  for (engine::StreamFarewell& f : queues.streams) {
    ring.push(StackFarewell{std::move(f.packet.bytes), f.packet.destination, call_handle(f.packet.call),
                            stack::protocol_number(f.protocol)});
  }
}

void EventConversion::network_test(stack::FinishedNetworkTest& test) {
  outbox_.push_back(network_test_entry(stack_, inner_, test));
}

void EventConversion::finish() {
  EventState& state = inner_.event_state;
  for (const EndedCall& ended : ended_calls_) {
    // A call that ended without a known dialog has no pending dialog handle to release.
    if (ended.dialog) inner_.pending_dialogs.release({ended.dialog->index, ended.dialog->generation});
    inner_.calls.release(ended.call);
    // Queued events keep their texts, as their entries hold their own share of the record.
    state.call_identities.erase(ended.call);
  }
  for (uint32_t send : sent_messages_) inner_.message_sends.release(send);
  // Referral handles live in the calls table, so they are released there and not in one of their
  // own.
  for (uint32_t referral : lapsed_referrals_) inner_.calls.release(referral);
  for (uint32_t announcement : ended_announcements_) inner_.announced_calls.release(announcement);
  // Emptied so that a second finish would not release the same ids again.
  ended_calls_.clear();
  ended_announcements_.clear();
  sent_messages_.clear();
  lapsed_referrals_.clear();
}

void convert_stack_events(TovrekHandle stack, StackInner& inner, Instant now, std::vector<OutboxEntry>& outbox,
                          uint64_t& unclaimed) {
  // One conversion serves one poll; its lists of endings must reach finish, or the handles of what
  // ended would stay in the tables.
  EventConversion conversion(stack, inner, outbox, unclaimed);
  inner.stack.poll_events(now, conversion);
  conversion.finish();
}

}  // namespace tovrek::ffi
