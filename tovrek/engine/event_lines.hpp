#pragma once
// The log lines that tell the host what happened to accounts, calls and
// media: one short line per user-agent event and per media event, and the
// warnings about SDES keys carried in the clear. Calls and accounts show as
// their 32-bit ids in decimal, durations in whole seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek/engine/log.hpp"
#include "tovrek/session/media_event.hpp"

namespace tovrek::engine {

// The target and level of an event's line.
struct LinePlace {
  std::string_view target;
  uint8_t level = kLogDebug;
};

LinePlace event_line_place(const ua::Event& event);
// The text of an event's line: its own sentence, or the kind's name alone.
std::string event_line_text(const ua::Event& event);
LinePlace media_line_place(const session::MediaEvent& event);
std::string media_line_text(uint32_t call, const session::MediaEvent& event);

// Writes the event's line; nothing without a log or below warn.
void event_log_line(LogState* log, const ua::Event& event, Instant now);
void media_log_line(LogState* log, uint32_t call, const session::MediaEvent& event, Instant now);

// A call's SDES keys put into a description on signalling that is not
// encrypted: warned once per call, the flag set even when the level hides it.
void warn_sdes_in_clear(LogState* log, bool& warned, uint32_t call, Instant now);
// The re-offer with a key of its own to the branch of a forked INVITE that
// answered: sent, or not with the user agent's sentence.
void note_fork_rekey(LogState* log, uint32_t call, const std::optional<std::string>& failure, Instant now);
// A recording to a recording server whose SDES keys go in the clear.
void warn_recording_sdes_in_clear(LogState* log, uint32_t recording, uint32_t call, Instant now);

}  // namespace tovrek::engine
