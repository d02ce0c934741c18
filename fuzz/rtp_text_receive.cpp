// Received text datagrams: any sequence of datagrams, sources and times goes
// through the text state without reading past its input or breaking the
// receiver's bounds, and every character raised is well-formed UTF-8.
//
// Input: one configuration byte, then records of {flags, time step, length,
// datagram bytes}. Short records end the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-base/text.hpp"
#include "tovrek-rtp/text/text_state.hpp"

using namespace tovrek;
using namespace tovrek::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t config = data[0];
  TextState::Params params;
  params.sending = TextSettings::for_call(true, 30, config & 1, 100, 98);
  params.receiving.redundancy = config & 1;
  params.receiving.red_payload_type = 100;
  params.receiving.t140_payload_type = 98;
  params.receiving.char_limit = (config & 2) ? 16 : 4096;
  params.receiving.pending_limit = (config & 4) ? 4 : 64;
  params.far_end = *SocketAddress::parse("192.0.2.1:5000");
  const Instant start = Instant::from_millis(1000);
  auto state = TextState::create(params, start);
  if (!state) std::abort();

  const SocketAddress sources[2] = {*SocketAddress::parse("198.51.100.1:4000"),
                                    *SocketAddress::parse("198.51.100.2:4000")};
  Instant now = start;
  size_t at = 1;
  while (size - at >= 4) {
    const uint8_t flags = data[at];
    const uint16_t step = static_cast<uint16_t>(data[at + 1] << 4);
    const size_t length = std::min<size_t>(data[at + 2] | (data[at + 3] & 0x07) << 8, size - at - 4);
    at += 4;
    now = now + Duration::from_millis(step);
    if (flags & 0x80) now = now - Duration::from_millis(step * 2u);  // times may step back
    (void)state->receive(ByteSpan(data + at, length), sources[flags & 1], now);
    at += length;
    if (flags & 2) state->expire(now);
    if (flags & 4) (void)state->send(std::string_view(reinterpret_cast<const char*>(data + at - length), length));
    if (flags & 8) (void)state->poll(now);
    if (flags & 16) state->set_far_end(sources[(flags >> 5) & 1]);
    if (state->receiver().pending_blocks() > params.receiving.pending_limit) std::abort();
    if (state->receiver().waiting_chars() > params.receiving.char_limit) std::abort();
    while (auto event = state->pop_event())
      if (!is_utf8(event->text) || event->text.empty()) std::abort();
  }
  state->expire(Instant::max());
  while (auto event = state->pop_event())
    if (!is_utf8(event->text)) std::abort();
  if (state->receiver().pending_blocks() != 0) std::abort();
  return 0;
}
