// Datagrams and stream chunks a host hands a live stack: the first byte
// picks the path and the chunk size, the rest is what arrived. Whatever the
// stack queues is drained, the way a host drains it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"

namespace {

void ignore_fuzzed_event(const TovrekEvent*, void*) {}

TovrekHandle fuzzed_stack() {
  static TovrekHandle handle = [] {
    TovrekStackConfig config = tovrek::ffi::testing::stack_test_config(ignore_fuzzed_event, nullptr);
    TovrekHandle h = TOVREK_HANDLE_NONE;
    if (tovrek_stack_create(&config, &h) != TOVREK_STATUS_OK) __builtin_trap();
    if (tovrek_stack_transport_bind(h, 7, TOVREK_TRANSPORT_TCP, "127.0.0.1:5060", 14, "127.0.0.1:40000", 15, 0,
                                    nullptr) != TOVREK_STATUS_OK) {
      __builtin_trap();
    }
    return h;
  }();
  return handle;
}

void drain_fuzzed_stack(TovrekHandle stack) {
  static std::vector<uint8_t> data(65536);
  char destination[TOVREK_ADDRESS_BYTES];
  for (;;) {
    TovrekTransmit t =
        tovrek::ffi::testing::transmit_buffers(data.data(), data.size(), destination, sizeof destination);
    if (tovrek_stack_poll_transmit(stack, &t) != TOVREK_STATUS_OK) __builtin_trap();
    if (t.len == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  TovrekHandle stack = fuzzed_stack();
  const uint8_t mode = data[0];
  const uint8_t* bytes = data + 1;
  size_t len = size - 1;
  if (len > 65535) len = 65535;
  if ((mode & 1) == 0) {
    (void)tovrek_stack_receive_datagram(stack, TOVREK_TRANSPORT_MAIN, bytes, len, "127.0.0.1:5070", 14, nullptr, 0, 0);
  } else {
    // A stream fed in chunks of 1 to 128 bytes.
    size_t chunk = static_cast<size_t>(mode >> 1) + 1;
    for (size_t at = 0; at < len; at += chunk) {
      size_t n = len - at < chunk ? len - at : chunk;
      if (tovrek_stack_receive_stream(stack, 7, bytes + at, n, 0) != TOVREK_STATUS_OK) {
        // A stream that carried garbage is closed and bound again, as a host would.
        (void)tovrek_stack_stream_closed(stack, 7, 0);
        (void)tovrek_stack_transport_bind(stack, 7, 0, "127.0.0.1:5060", 14, "127.0.0.1:40000", 15, 0, nullptr);
        break;
      }
    }
  }
  (void)tovrek_stack_poll(stack, 0, nullptr);
  drain_fuzzed_stack(stack);
  return 0;
}
