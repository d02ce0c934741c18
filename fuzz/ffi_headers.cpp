// The message header exports over any bytes, and the trust-anchor reader of
// tovrek_stack_stir over the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tovrek-ffi/handle/stack_stir.hpp"
#include "tovrek-ffi/include/tovrek.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 6> kNames{"Via", "v", "Contact", "Accept", "X-Conversation-Id", "To"};
  if (size == 0) return 0;
  std::string_view name = kNames[data[0] % kNames.size()];
  const uint8_t* message = data + 1;
  size_t message_len = size - 1;

  size_t fields = 0;
  if (tovrek_message_header_count(message, message_len, name.data(), name.size(), &fields) == TOVREK_STATUS_OK) {
    for (size_t i = 0; i < fields && i < 8; ++i) {
      size_t offset = 0, len = 0;
      if (tovrek_message_header(message, message_len, name.data(), name.size(), i, &offset, &len) != TOVREK_STATUS_OK)
        __builtin_trap();
      if (offset > message_len || len > message_len - offset) __builtin_trap();
    }
  }
  size_t elements = 0;
  if (tovrek_message_header_element_count(message, message_len, name.data(), name.size(), &elements) ==
      TOVREK_STATUS_OK) {
    for (size_t i = 0; i <= elements && i < 8; ++i) {
      size_t offset = 0, len = 0;
      TovrekStatus status =
          tovrek_message_header_element(message, message_len, name.data(), name.size(), i, &offset, &len);
      if ((status == TOVREK_STATUS_OK) != (i < elements)) __builtin_trap();
      if (status == TOVREK_STATUS_OK && (offset > message_len || len > message_len - offset)) __builtin_trap();
    }
  }

  TovrekStirConfig config{};
  config.size = sizeof config;
  config.anchors = data;
  config.anchors_len = size;
  (void)tovrek::ffi::read_stir_trust(config);
  return 0;
}
