// Datagrams a host hands a live call's media: the first byte picks the call
// (plain or SDES-keyed PCMU) and whether the datagram comes from the far
// end's address; the rest is what arrived. After each one the call plays a
// frame and is polled the way a host drains it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/media_call_setup.hpp"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"

namespace {

void ignore_media_fuzz_event(const TovrekEvent*, void*) {}

struct FuzzedMediaCalls {
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  std::array<TovrekHandle, 2> media{};
};

TovrekHandle media_of_filed_call(const std::optional<TovrekHandle>& call, TovrekHandle stack) {
  TovrekHandle media = TOVREK_HANDLE_NONE;
  if (!call || tovrek_call_media(stack, *call, &media) != TOVREK_STATUS_OK) __builtin_trap();
  return media;
}

const FuzzedMediaCalls& fuzzed_media_calls() {
  static const FuzzedMediaCalls calls = [] {
    FuzzedMediaCalls c;
    TovrekStackConfig config = tovrek::ffi::testing::stack_test_config(ignore_media_fuzz_event, nullptr);
    if (tovrek_stack_create(&config, &c.stack) != TOVREK_STATUS_OK) __builtin_trap();
    auto stack = tovrek::ffi::api_stacks().lookup(c.stack);
    if (!stack) __builtin_trap();
    const std::string plain = "RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";
    const std::string sdes = "RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:";
    c.media[0] = media_of_filed_call(
        tovrek::ffi::testing::file_media_call(**stack, 1, 42000, 42002, plain, plain), c.stack);
    c.media[1] = media_of_filed_call(
        tovrek::ffi::testing::file_media_call(**stack, 2, 42004, 42006,
                                              sdes + "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n",
                                              sdes + "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk\r\n"),
        c.stack);
    return c;
  }();
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const FuzzedMediaCalls& calls = fuzzed_media_calls();
  const uint8_t mode = data[0];
  const TovrekHandle media = calls.media[mode & 1];
  constexpr std::array<std::string_view, 2> kFarEnds{"127.0.0.1:42002", "127.0.0.1:42006"};
  const std::string_view from = (mode & 2) != 0 ? std::string_view("127.0.0.1:9") : kFarEnds[mode & 1];
  static uint64_t now_ms = 0;
  now_ms += 20;
  uint32_t outcome = 0;
  const uint32_t status = tovrek_media_receive(media, data + 1, size - 1, from.data(), from.size(), now_ms, &outcome);
  if (status == TOVREK_STATUS_OK && outcome > TOVREK_RECEIVE_OUTCOME_BEFORE_KEYS) __builtin_trap();
  if (status != TOVREK_STATUS_OK && status != TOVREK_STATUS_INVALID_ARGUMENT) __builtin_trap();

  std::array<int16_t, 160> played{};
  if (tovrek_media_playback(media, played.data(), played.size(), nullptr, nullptr) != TOVREK_STATUS_OK) __builtin_trap();
  static std::vector<uint8_t> buffer(TOVREK_MEDIA_PACKET_BYTES);
  TovrekMediaPacket packet{};
  packet.size = sizeof packet;
  packet.data = buffer.data();
  packet.capacity = buffer.size();
  for (auto poll : {tovrek_media_poll_transmit, tovrek_media_poll_rtcp}) {
    do {
      if (poll(media, now_ms, &packet) != TOVREK_STATUS_OK) __builtin_trap();
    } while (packet.len != 0);
  }
  return 0;
}
