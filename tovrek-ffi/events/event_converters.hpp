#pragma once
// The converters of the event conversion, one per family of internal
// events. An agent converter fills the whole entry (event, text buffer,
// records) when its family claims the event and answers false otherwise;
// the agent event itself is already held by the entry.
#include <cstdint>

#include "tovrek-ffi/events/event_conversion.hpp"
#include "tovrek/session/media_event.hpp"

namespace tovrek::ffi {

using AgentConverter = bool (*)(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);

bool registration_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool call_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool transfer_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool transport_wanted_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool subscription_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool message_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool announce_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool verification_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool resolve_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool conference_presence_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool locate_events(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool challenge_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool token_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
bool recovery_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);
// FlowFailed: kind 53 from the failure the agent recorded for the transport.
bool flow_failed_event(EventConversion& cx, const ua::Event& event, OutboxEntry& entry);

// The members every call event shares, from the agent's call state and the
// call's identity record (which `entry` then holds).
TovrekCallEvent build_call_event(EventConversion& cx, uint32_t call, OutboxEntry& entry);

// One media event of `call`.
OutboxEntry convert_media_event(EventConversion& cx, uint32_t call, session::MediaEvent event);

}  // namespace tovrek::ffi
