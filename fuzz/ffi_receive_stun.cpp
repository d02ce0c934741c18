// Datagrams a host hands tovrek_stack_receive_stun on a mapped media socket:
// the first byte picks who sent it (the STUN server, the TURN server over
// UDP, or a stranger), the rest is what arrived.
#include <cstddef>
#include <cstdint>

#include "fuzz/ffi_nat_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kMedia[] = "127.0.0.1:7000";
  static const TovrekHandle stack = [] {
    TovrekHandle h = tovrek::fuzz::nat_fuzz_stack(TOVREK_TRANSPORT_UDP);
    if (tovrek_stack_nat_map(h, kMedia, sizeof kMedia - 1, 0) != TOVREK_STATUS_OK) __builtin_trap();
    return h;
  }();
  static const char* const kFrom[] = {"192.0.2.1:3478", "192.0.2.9:3478", "198.51.100.7:3478"};
  if (size < 2) return 0;
  const char* from = kFrom[data[0] % 3];
  size_t len = size - 1;
  if (len > 65535) len = 65535;
  (void)tovrek_stack_receive_stun(stack, data + 1, len, from, __builtin_strlen(from), kMedia, sizeof kMedia - 1, 0);
  (void)tovrek_stack_poll(stack, 0, nullptr);
  tovrek::fuzz::drain_nat_fuzz_stack(stack);
  return 0;
}
