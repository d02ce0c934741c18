#include "tovrek-ffi/events/event_conversion.hpp"

#include <array>
#include <limits>
#include <variant>

#include "tovrek-ffi/events/event_converters.hpp"
#include "tovrek-ffi/events/event_numbers.hpp"
#include "tovrek-ffi/stack/network_test.hpp"
#include "tovrek/engine/guarded.hpp"

namespace tovrek::ffi {
namespace {

namespace ev = ua::event;

// Whether the engine answers the far end's offers of `call` itself: it runs
// the call's media.
bool engine_answers_offers(const engine::Engine& engine, uint32_t call) {
  auto entry = engine.media.media_calls.find(call);
  return entry != engine.media.media_calls.end() && entry->second.media_address.port() != 0;
}

constexpr std::string_view kNoHandle = "no handle left";

template <class Table, class Value>
TovrekHandle event_handle_found_or_minted(Table& table, const Value& value) {
  auto handle = table.handle_for(value, kNoHandle);
  return handle ? *handle : TOVREK_HANDLE_NONE;
}

void count_unclaimed(uint64_t& unclaimed) {
  if (unclaimed != std::numeric_limits<uint64_t>::max()) ++unclaimed;
}

// Tried in this order after the registration and call kinds; the first
// that claims the event wins.
constexpr std::array<AgentConverter, 13> kAgentConverters{
    transfer_events,  transport_wanted_event, subscription_events,        message_events, announce_events,
    verification_event, resolve_event,        conference_presence_events, locate_events,  challenge_event,
    token_event,      recovery_event,         flow_failed_event,
};

}  // namespace

std::unique_ptr<const std::string> event_text_buffer(std::string text) {
  return std::make_unique<const std::string>(std::move(text));
}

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
TovrekHandle EventConversion::pending_dialog_handle(std::pair<uint32_t, uint32_t> key) {
  return event_handle_found_or_minted(inner_.pending_dialogs, key);
}

void EventConversion::convert(engine::EngineStepItem item, std::vector<OutboxEntry>& outbox, uint64_t& unclaimed) {
  if (auto* media = std::get_if<engine::EngineStepItem::Media>(&item.value)) {
    if (inner_.device_mode) queue_audio_attach(media->call, media->event);
    outbox.push_back(convert_media_event(*this, media->call, std::move(media->event)));
    return;
  }
  if (auto* agent = std::get_if<engine::EngineStepItem::Agent>(&item.value)) {
    convert_agent_event(std::move(agent->event), outbox, unclaimed);
  }
}

void EventConversion::convert_agent_event(ua::Event event, std::vector<OutboxEntry>& outbox, uint64_t& unclaimed) {
  EventState& state = inner_.event_state;
  if (auto* incoming = std::get_if<ev::IncomingCall>(&event.value)) {
    std::optional<ua::CallIdentity> identity = incoming->identity;
    if (!identity) identity = inner_.core.agent().call_identity(incoming->call);
    if (identity) {
      state.call_identities[incoming->call] = std::make_shared<const ua::CallIdentity>(std::move(*identity));
    }
  } else if (const auto* forked = event.get<ev::CallForked>()) {
    auto record = state.call_identities.find(forked->call);
    if (record != state.call_identities.end()) state.call_identities[forked->sibling] = record->second;
  } else if (const auto* probed = event.get<ev::ServerProbed>()) {
    // Completes a network-test probe; no host event of its own.
    network_test_probe_answered(inner_.core.network_tests(), *probed);
    return;
  } else if (const auto* reoffer = event.get<ev::Reoffer>()) {
    // A placed call whose media this stack runs has its re-offers answered
    // without the host; one the application describes waits for the host's
    // answer, else the far end's offer would go unanswered.
    if (inner_.core.agent().call_is_incoming(reoffer->call) == 0 && engine_answers_offers(inner_.core.engine(), reoffer->call)) return;
  }
  remember_endings(event);

  OutboxEntry entry;
  auto holder = std::make_shared<const ua::Event>(std::move(event));
  entry.records[0] = holder;
  const ua::Event& held = *holder;
  bool claimed = registration_events(*this, held, entry) || call_events(*this, held, entry);
  for (size_t i = 0; !claimed && i < kAgentConverters.size(); ++i) claimed = kAgentConverters[i](*this, held, entry);
  if (!claimed) {
    count_unclaimed(unclaimed);
    return;
  }
  outbox.push_back(std::move(entry));
}

void EventConversion::queue_audio_attach(uint32_t call, const engine::MediaEvent& event) {
  bool started = std::holds_alternative<engine::MediaEvent::Started>(event.value);
  if (!started && !std::holds_alternative<engine::MediaEvent::Ended>(event.value)) return;
  std::shared_ptr<engine::SharedMediaSession> session;
  if (started) {
    session = engine::media_sessions_get(inner_.core.engine(), call).lock();
    if (!session) return;
  }
  TovrekHandle handle = call_handle(call);
  if (handle == TOVREK_HANDLE_NONE) return;
  inner_.audio_attach.push_back(AudioAttachRequest{std::move(session), handle, call});
}

void EventConversion::remember_endings(const ua::Event& event) {
  if (const auto* ended = event.get<ev::CallEnded>()) ended_calls_.push_back(ended->call);
  if (const auto* sent = event.get<ev::MessageSent>()) sent_messages_.push_back(sent->message);
  if (const auto* lapsed = event.get<ev::ReferralLapsed>()) lapsed_referrals_.push_back(lapsed->referral);
  // An announcement ends with the call it announced or with its missing call.
  if (const auto* announced = event.get<ev::CallAnnounced>()) ended_announcements_.push_back(announced->announcement.id);
  if (const auto* missing = event.get<ev::AnnouncedCallMissing>())
    ended_announcements_.push_back(missing->announcement.id);
}

void EventConversion::finish() {
  engine::FarewellQueues& queues = inner_.core.engine().farewells;
  FarewellRing& ring = inner_.event_state.farewells;
  for (engine::Farewell& f : queues.datagrams) {
    ring.push(StackFarewell{std::move(f.bytes), f.destination, call_handle(f.call), TOVREK_TRANSPORT_UDP});
  }
  queues.datagrams.clear();
  for (engine::StreamFarewell& f : queues.streams) {
    ring.push(StackFarewell{std::move(f.packet.bytes), f.packet.destination, call_handle(f.packet.call),
                            transport_number(f.protocol)});
  }
  queues.streams.clear();

  EventState& state = inner_.event_state;
  for (uint32_t call : ended_calls_) {
    if (auto dialog = inner_.core.agent().call_dialog(call)) inner_.pending_dialogs.release({dialog->index, dialog->generation});
    inner_.calls.release(call);
    state.call_identities.erase(call);
  }
  for (uint32_t send : sent_messages_) inner_.message_sends.release(send);
  for (uint32_t referral : lapsed_referrals_) inner_.calls.release(referral);
  for (uint32_t announcement : ended_announcements_) inner_.announced_calls.release(announcement);
  ended_calls_.clear();
  ended_announcements_.clear();
  sent_messages_.clear();
  lapsed_referrals_.clear();
}

void convert_event_payloads(TovrekHandle stack, StackInner& inner, Instant now, std::vector<OutboxEntry>& outbox,
                            uint64_t& unclaimed) {
  EventConversion conversion(stack, inner);
  for (;;) {
    engine::EngineStepItem item = engine::engine_event_step(inner.core.engine(), inner.core.agent(), now);
    if (std::holds_alternative<engine::EngineStepItem::Nothing>(item.value)) break;
    conversion.convert(std::move(item), outbox, unclaimed);
  }
  conversion.finish();
}

}  // namespace tovrek::ffi
