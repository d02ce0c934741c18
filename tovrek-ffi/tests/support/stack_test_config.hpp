#pragma once
// A valid stack config for programs that make stacks (tests, benchmarks):
// UDP on 127.0.0.1:5060, two different fixed seeds, the given callback;
// and the transmit record a host drains the stack with.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi::testing {

inline TovrekStackConfig stack_test_config(TovrekEventCallback callback, void* user_data) {
  static const std::array<uint8_t, 32> entropy{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static const std::array<uint8_t, 32> media_seed{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                  9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  static constexpr char bind[] = "127.0.0.1:5060";
  TovrekStackConfig config{};
  config.size = sizeof config;
  config.event_callback = callback;
  config.event_user_data = user_data;
  config.transport = TOVREK_TRANSPORT_UDP;
  config.bind_address = bind;
  config.bind_address_len = std::strlen(bind);
  config.entropy = entropy.data();
  config.entropy_len = entropy.size();
  config.media_seed = media_seed.data();
  config.media_seed_len = media_seed.size();
  return config;
}

// A transmit record over the caller's buffers, as a host drains with.
inline TovrekTransmit transmit_buffers(uint8_t* data, size_t capacity, char* destination, size_t destination_capacity) {
  TovrekTransmit t{};
  t.size = sizeof t;
  t.data = data;
  t.capacity = capacity;
  t.destination = destination;
  t.destination_capacity = destination_capacity;
  return t;
}

// One datagram or message a transmit export handed out, taken with room for
// all of it; empty bytes when none waited.
struct HandedOut {
  std::string bytes;
  std::string destination;
  std::string source;
  uint32_t transport = 0;
  uint32_t protocol = 0;
};

// `out` is tovrek_stack_poll_transmit or tovrek_stack_poll_stun; its status
// goes to `status`.
template <class Export>
HandedOut hand_out(Export out, TovrekHandle stack, ::TovrekStatus& status) {
  std::vector<char> data(65536);
  char destination[TOVREK_ADDRESS_BYTES] = {};
  char source[TOVREK_ADDRESS_BYTES] = {};
  TovrekTransmit t =
      transmit_buffers(reinterpret_cast<uint8_t*>(data.data()), data.size(), destination, sizeof destination);
  t.source = source;
  t.source_capacity = sizeof source;
  status = out(stack, &t);
  return {std::string(data.data(), t.len), std::string(destination, t.destination_len),
          std::string(source, t.source_len), t.transport, t.protocol};
}

}  // namespace tovrek::ffi::testing
