// Bytes a host reads from a TURN connection and hands tovrek_stack_turn_receive,
// in chunks of 1 to 128 bytes as the first byte says. A connection the stack
// gives up is closed and asked for again, as a host would.
#include <cstddef>
#include <cstdint>

#include "fuzz/ffi_nat_fixture.hpp"

namespace {

const char kTurnMedia[] = "127.0.0.1:7000";

void connect_turn_media(TovrekHandle stack) {
  if (tovrek_stack_nat_map(stack, kTurnMedia, sizeof kTurnMedia - 1, 0) != TOVREK_STATUS_OK) __builtin_trap();
  if (tovrek_stack_turn_connected(stack, kTurnMedia, sizeof kTurnMedia - 1, 0) != TOVREK_STATUS_OK) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TovrekHandle stack = [] {
    TovrekHandle h = tovrek::fuzz::nat_fuzz_stack(TOVREK_TRANSPORT_TCP);
    connect_turn_media(h);
    return h;
  }();
  if (size < 2) return 0;
  const size_t chunk = static_cast<size_t>(data[0] >> 1) + 1;
  const uint8_t* bytes = data + 1;
  const size_t len = size - 1;
  for (size_t at = 0; at < len; at += chunk) {
    const size_t n = len - at < chunk ? len - at : chunk;
    const TovrekStatus status = tovrek_stack_turn_receive(stack, kTurnMedia, sizeof kTurnMedia - 1, bytes + at, n, 0);
    if (status != TOVREK_STATUS_OK) {
      // Broken framing (status 12), or a relay that failed and took its
      // connection with it (status 1).
      (void)tovrek_stack_turn_closed(stack, kTurnMedia, sizeof kTurnMedia - 1, 0);
      connect_turn_media(stack);
      break;
    }
  }
  (void)tovrek_stack_poll(stack, 0, nullptr);
  tovrek::fuzz::drain_nat_fuzz_stack(stack);
  return 0;
}
