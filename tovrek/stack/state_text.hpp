#pragma once
// The stack's state text, written here whole: the accounts, calls, media
// sessions and health counters, at most 32 rows a section, then the
// transports, queues, signalling counters, RTP ports, log and last refusals
// (Stack::state_text), redacted with the caller's redactor and cut to its
// budget. A media session busy on another thread is written as busy, never
// waited for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-diag/redact/pseudonym.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/codec.hpp"

namespace tovrek::ua {
class Agent;
}  // namespace tovrek::ua

namespace tovrek::stack {

inline constexpr size_t kStateTextRows = 32;
inline constexpr std::string_view kStateTextTruncated = "\n[truncated]\n";

struct StateTextItems {
  struct Account {
    uint32_t id = 0;
    std::string aor;                  // empty when the account is gone
    uint8_t registration_state = 255;  // 255: gone
  };
  struct Call {
    uint32_t id = 0;
    uint8_t state = 255;  // 255: gone
    std::optional<SocketAddress> media_address;
  };
  struct MediaFigures {
    session::Codec codec = session::Codec::Pcmu;
    std::optional<SocketAddress> remote_address;
    uint64_t packets_sent = 0;
    uint64_t received = 0;
    uint64_t lost = 0;
  };
  struct MediaSessionRow {
    uint32_t call = 0;
    std::optional<MediaFigures> figures;  // none: busy on another thread
  };
  std::vector<Account> accounts;
  std::vector<Call> calls;
  std::vector<MediaSessionRow> media_sessions;
  engine::HealthCounters counters;
};

// Gathered under the stack mutex; each media session's lock is only tried.
// Only the views' readers are used: the agent is taken as views are built.
StateTextItems state_text_items(const engine::Engine& engine, ua::Agent& agent, Instant now);

// The accounts, calls, media sessions and counters, then `stack_text`
// unchanged, the whole redacted and cut to at most `budget` bytes.
std::string engine_state_text(const StateTextItems& items, std::string_view stack_text, diag::Redactor& redactor,
                              size_t budget);

// The text itself when it fits; else its longest prefix ending at a character
// boundary that leaves room for the truncation marker, and the marker.
std::string cut_state_text(std::string text, size_t budget);

}  // namespace tovrek::stack
