// A WebSocket server scripted through the receive exports: after the
// handshake it sends a message that is not SIP. The message is refused as
// a datagram's would be, but the link, its framing whole, stays: nothing is
// raised as failed, no close frame leaves, and the next SIP message on it is
// answered over it.
#include <gtest/gtest.h>

#include <string>

#include "tovrek-ffi/tests/support/signalling_fixture.hpp"
#include "tovrek-ua/websocket/handshake.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::SignallingFixture;

// A server's frame: final, unmasked.
std::string server_frame(uint8_t opcode, std::string_view payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  return out + std::string(payload);
}

// The opcode and unmasked payload of one client frame.
std::pair<uint8_t, std::string> client_frame(const std::string& frame) {
  if (frame.size() < 6) return {0, {}};
  size_t length = static_cast<uint8_t>(frame[1]) & 0x7F, at = 2;
  if (length == 126) {
    length = size_t{static_cast<uint8_t>(frame[2])} << 8 | static_cast<uint8_t>(frame[3]);
    at = 4;
  }
  std::string payload;
  for (size_t i = 0; i < length && at + 4 + i < frame.size(); ++i)
    payload += static_cast<char>(frame[at + 4 + i] ^ frame[at + i % 4]);
  return {static_cast<uint8_t>(frame[0]) & 0x0F, payload};
}

std::string options_over_ws() {
  return "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/WS df7jal23ls0d.invalid;branch=z9hG4bK-ws-1\r\n"
         "Max-Forwards: 70\r\nFrom: <sip:probe@example.com>;tag=probe1\r\nTo: <sip:alice@127.0.0.1>\r\n"
         "Call-ID: ws-options-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

class WebSocketMessages : public SignallingFixture {
 protected:
  // Binds transport 7 as WS toward the server and answers its Upgrade.
  void open() {
    ASSERT_EQ(bind(7, TOVREK_TRANSPORT_WS, "127.0.0.1:5060", "127.0.0.1:8080"), TOVREK_STATUS_OK) << last_error_text();
    const Taken upgrade = take();
    const size_t key_at = upgrade.bytes.find("\r\nSec-WebSocket-Key: ");
    ASSERT_NE(key_at, std::string::npos) << upgrade.bytes;
    const size_t from = key_at + 21;
    const std::string key = upgrade.bytes.substr(from, upgrade.bytes.find("\r\n", from) - from);
    ASSERT_EQ(feed_stream(7, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                                 ua::websocket_accept(key) + "\r\nSec-WebSocket-Protocol: sip\r\n\r\n"),
              TOVREK_STATUS_OK)
        << last_error_text();
    poll();
    while (!take().bytes.empty()) {
    }
  }
};

TEST_F(WebSocketMessages, AMessageThatIsNotSipIsRefusedAndTheLinkStays) {
  open();
  EXPECT_EQ(feed_stream(7, server_frame(0x1, "hello, this is not SIP")), TOVREK_STATUS_INVALID_ARGUMENT);
  const std::string error = last_error_text();
  EXPECT_EQ(error.rfind("malformed message: ", 0), 0u) << error;
  poll();
  EXPECT_TRUE(failures().empty()) << failures()[0].detail;
  EXPECT_TRUE(take().bytes.empty()) << "no close frame";

  // The link carries on: a SIP message after it is answered over it.
  ASSERT_EQ(feed_stream(7, server_frame(0x1, options_over_ws())), TOVREK_STATUS_OK) << last_error_text();
  poll();
  const Taken answer = take();
  EXPECT_EQ(answer.transport, 7u);
  const auto [opcode, payload] = client_frame(answer.bytes);
  EXPECT_EQ(opcode, 0x1);
  EXPECT_EQ(payload.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << payload;
  EXPECT_TRUE(failures().empty());
}

}  // namespace
}  // namespace tovrek::ffi
