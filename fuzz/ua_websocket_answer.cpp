// The server's answer to the Upgrade request over arbitrary bytes: the head
// through the first blank line, as a link reads it, checked against the
// accept value of a fixed key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tovrek-ua/websocket/handshake.hpp"

using namespace tovrek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string accept = ua::websocket_accept("dGhlIHNhbXBsZSBub25jZQ==");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t blank = text.find("\r\n\r\n");
  const size_t head = blank == std::string_view::npos ? size : blank + 4;
  (void)ua::check_handshake_answer(ByteSpan(data, head), accept);
  (void)ua::uri_hostport_span(text);
  return 0;
}
