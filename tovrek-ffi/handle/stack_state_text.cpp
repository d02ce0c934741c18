/*
 * Builds a readable report on one stack and copies it into the caller's buffer. The export looks
 * the handle up and tries the stack mutex without waiting: if it gets it, the body is built fresh
 * and stored as the snapshot; if not, the stored snapshot is served under a new first line. The
 * diagnostics mutex guards the snapshot in both cases and is taken after the stack mutex.
 */
#include "tovrek-ffi/handle/stack_state_text.hpp"

#include <fmt/format.h>

#include "tovrek-diag/redact/pseudonym.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/text_out.hpp"

namespace tovrek::ffi {
namespace {

// What the text tells of the ABI's own queues, log and refusals.
stack::Stack::StateTextFacts abi_facts(const LastErrorsRing& ring, ApiStack& stack) {
  StackInner& s = stack.inner();
  engine::LogState& log = stack.log_state();
  stack::Stack::StateTextFacts facts;
  facts.events_dropped = s.events_dropped;
  facts.farewells_dropped = s.event_state.farewells.dropped();
  facts.farewells_waiting = s.event_state.farewells.waiting();
  facts.log_level = log.level_byte();
  facts.log_suppressed = log.suppressed_total();
  for (const RefusalEntry& e : ring.entries()) {
    facts.last_errors.push_back({e.now_ms, variant_name(static_cast<TovrekStatus>(e.status)), e.message});
  }
  return facts;
}

}  // namespace

std::string stack_state_text_body(const LastErrorsRing& ring, TovrekHandle handle, ApiStack& stack) {
  StackClock& clock = stack.clock();
  Instant instant = clock.log_instant();
  const stack::Stack::StateTextFacts facts = abi_facts(ring, stack);
  // The first line counts against the limit: for handle 7 at 1500 ms it is 46 bytes, which leaves
  // 16337 for the stack's own text.
  std::string first = fmt::format("stack {}, taken at {} ms with the stack held\n", handle, clock.last_reading);
  size_t budget = first.size() >= kStateTextLimit ? 0 : kStateTextLimit - first.size();
  diag::Redactor redactor(stack.pseudonym_key());
  return first + stack.inner().stack.state_text(facts, redactor, budget, instant);
}

namespace {

// With the stack free, a fresh text kept as the snapshot; else the last
// poll's snapshot under a first line saying so.
Result<void, ApiError> state_text_out(TovrekHandle handle, char* buffer, size_t capacity, size_t* out_len) {
  std::string text;
  {
    auto found = api_stacks().lookup(handle);
    if (!found) return make_unexpected(std::move(found.error()));
    // Declared before both guards, so the mutexes are unlocked before this reference to the stack
    // is dropped.
    std::shared_ptr<ApiStack> s = std::move(*found);
    auto guard = s->stack_mutex().try_lock();
    std::lock_guard diagnostics(s->diagnostics_mutex());
    StateTextSnapshot& snapshot = s->snapshot();
    if (guard) {
      text = stack_state_text_body(s->last_errors(), handle, *s);
      snapshot = StateTextSnapshot{s->clock().last_reading, text};
    } else if (!snapshot.text) {
      text = fmt::format("stack {} was in use when asked, and no poll has kept a snapshot yet\n", handle);
    } else {
      std::string_view kept = *snapshot.text;
      // The kept first line says the stack was held, which is not true of this call, so it is cut
      // together with its newline; a text with no newline is kept whole.
      size_t line_end = kept.find('\n');
      std::string_view rest = line_end == std::string_view::npos ? kept : kept.substr(line_end + 1);
      text = fmt::format("stack {} was in use when asked; this is the snapshot the last poll kept at {} ms\n{}", handle,
                         snapshot.taken_at, rest);
    }
  }
  // The text is a local copy, so the caller's buffer is filled after both mutexes are released.
  return copy_text_out(text, buffer, capacity, out_len);
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_state_text(TovrekHandle stack, char* buffer, size_t capacity,
                                                           size_t* out_len) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::state_text_out(stack, buffer, capacity, out_len); });
}
