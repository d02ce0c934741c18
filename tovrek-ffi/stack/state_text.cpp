#include "tovrek-ffi/stack/state_text.hpp"

#include <fmt/format.h>

#include "tovrek-diag/redact/pseudonym.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/text_out.hpp"
#include "tovrek/engine/state_text.hpp"

namespace tovrek::ffi {
namespace {

std::string stack_side_lines(const LastErrorsRing& ring, ApiStack& stack) {
  StackInner& s = stack.inner();
  std::string out = fmt::format("transports: {}\n", s.core.transports().size());
  for (const auto& [number, protocol] : s.core.transports()) {
    out += fmt::format("  transport {}: {}\n", number, core::to_string(protocol));
  }
  out += fmt::format("queues: events dropped {}, farewells dropped {}, farewells waiting {}\n", s.events_dropped,
                    s.event_state.farewells.dropped(), s.event_state.farewells.waiting());
  const core::EndpointCounters& c = s.core.agent().endpoint().counters();
  out += fmt::format(
      "signalling: requests retransmitted {}, responses retransmitted {}, transactions timed out {}, refused at a "
      "limit {}\n",
      c.requests_retransmitted, c.responses_retransmitted, c.transactions_timed_out, c.requests_refused_at_limit);
  if (auto line = engine::rtp_ports_line(s.core.engine().rtp_ports)) {
    out += *line + "\n";
  } else {
    out += "rtp ports: any, chosen by the application\n";
  }
  engine::LogState& log = stack.log_state();
  out += fmt::format("log: {}, {} lines suppressed\n", engine::log_level_name(log.level_byte()),
                     log.suppressed_total());
  out += fmt::format("last errors: {}\n", ring.entries().size());
  for (const RefusalEntry& e : ring.entries()) {
    out += fmt::format("  at {} ms, {}: {}\n", e.now_ms, variant_name(static_cast<TovrekStatus>(e.status)), e.message);
  }
  return out;
}

}  // namespace

std::string stack_state_text_body(const LastErrorsRing& ring, TovrekHandle handle, ApiStack& stack) {
  StackClock& clock = stack.clock();
  Instant instant = clock.log_instant();
  std::string stack_lines = stack_side_lines(ring, stack);
  std::string first = fmt::format("stack {}, taken at {} ms with the stack held\n", handle, clock.last_reading);
  size_t budget = first.size() >= kStateTextLimit ? 0 : kStateTextLimit - first.size();
  StackInner& s = stack.inner();
  diag::Redactor redactor(stack.pseudonym_key());
  auto items = engine::state_text_items(s.core.engine(), s.core.agent(), instant);
  return first + engine::engine_state_text(items, stack_lines, redactor, budget);
}

}  // namespace tovrek::ffi

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

extern "C" TOVREK_API TovrekStatus tovrek_stack_state_text(TovrekHandle stack, char* buffer, size_t capacity,
                                                           size_t* out_len) {
  using namespace tovrek::ffi;
  return run_export([&]() -> Result<void, ApiError> {
    std::string text;
    {
      auto found = api_stacks().lookup(stack);
      if (!found) return make_unexpected(std::move(found.error()));
      std::shared_ptr<ApiStack> s = std::move(*found);
      auto guard = s->stack_mutex().try_lock();
      std::lock_guard diagnostics(s->diagnostics_mutex());
      StateTextSnapshot& snapshot = s->snapshot();
      if (guard) {
        text = stack_state_text_body(s->last_errors(), stack, *s);
        snapshot = StateTextSnapshot{s->clock().last_reading, text};
      } else if (!snapshot.text) {
        text = fmt::format("stack {} was in use when asked, and no poll has kept a snapshot yet\n", stack);
      } else {
        std::string_view kept = *snapshot.text;
        size_t line_end = kept.find('\n');
        std::string_view rest = line_end == std::string_view::npos ? kept : kept.substr(line_end + 1);
        text = fmt::format("stack {} was in use when asked; this is the snapshot the last poll kept at {} ms\n{}", stack,
                           snapshot.taken_at, rest);
      }
    }
    return copy_text_out(text, buffer, capacity, out_len);
  });
}
