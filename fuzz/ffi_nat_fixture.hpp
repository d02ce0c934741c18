#pragma once
// A stack that asks STUN and relays, shared by the NAT fuzz targets: what it
// hands out is drained the way a host drains it.
#include <cstdint>
#include <vector>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"

namespace tovrek::fuzz {

inline void ignore_nat_fuzz_event(const TovrekEvent*, void*) {}

// STUN server 192.0.2.1:3478; TURN at 192.0.2.9:3478 over `turn_transport`.
inline TovrekHandle nat_fuzz_stack(uint32_t turn_transport) {
  TovrekStackConfig config = tovrek::ffi::testing::stack_test_config(ignore_nat_fuzz_event, nullptr);
  static const char kStun[] = "192.0.2.1:3478";
  static const char kTurn[] = "192.0.2.9:3478";
  static const uint8_t kPassword[] = {'s', 'e', 'c', 'r', 'e', 't'};
  config.nat = TOVREK_NAT_STUN;
  config.stun_server = kStun;
  config.stun_server_len = sizeof kStun - 1;
  config.turn_server = kTurn;
  config.turn_server_len = sizeof kTurn - 1;
  config.turn_username = "alice";
  config.turn_username_len = 5;
  config.turn_password = kPassword;
  config.turn_password_len = sizeof kPassword;
  config.turn_transport = turn_transport;
  TovrekHandle h = TOVREK_HANDLE_NONE;
  if (tovrek_stack_create(&config, &h) != TOVREK_STATUS_OK) __builtin_trap();
  return h;
}

inline void drain_nat_fuzz_stack(TovrekHandle stack) {
  static std::vector<uint8_t> data(65536);
  char destination[TOVREK_ADDRESS_BYTES];
  char source[TOVREK_ADDRESS_BYTES];
  for (auto out : {tovrek_stack_poll_stun, tovrek_stack_poll_transmit}) {
    for (;;) {
      TovrekTransmit t =
          tovrek::ffi::testing::transmit_buffers(data.data(), data.size(), destination, sizeof destination);
      t.source = source;
      t.source_capacity = sizeof source;
      if (out(stack, &t) != TOVREK_STATUS_OK) __builtin_trap();
      if (t.len == 0) break;
    }
  }
}

}  // namespace tovrek::fuzz
