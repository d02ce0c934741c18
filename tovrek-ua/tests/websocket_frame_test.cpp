// WebSocket framing and the handshake's pure parts, against the RFC 6455
// examples and the faults a server can make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-base/hex.hpp"
#include "tovrek-ua/websocket/frame.hpp"
#include "tovrek-ua/websocket/handshake.hpp"

namespace tovrek::ua {
namespace {

using FrameKind = FrameError::Kind;

// Takes ints so a test can write octets as bare literals without casts. The cast keeps the low 8
// bits only, so a value above 255 would wrap without notice.
Bytes ws_frame_bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// A server frame (unmasked) with the length in the form asked for.
Bytes server_frame(uint8_t first, size_t length, int form = 0, uint8_t fill = 'a') {
  Bytes out{first};
  // Form 0 picks the shortest legal form: length 100 gives 7 bits, 300 gives 16, 65536 gives 64.
  // Naming a form overrides that, which is how the non-minimal cases below are built.
  if (form == 0) form = length < 126 ? 7 : length < 65536 ? 16 : 64;
  if (form == 7) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (form == 16) {
    out.push_back(126);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(127);
    // Shifts of 56 down to 0 write eight bytes, highest first. Widening to uint64_t comes before
    // the shift because shifting a 32-bit size_t by 56 would be undefined.
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> s));
  }
  out.insert(out.end(), length, fill);
  return out;
}

// Each call uses a new decoder, so nothing carries over between cases. Only the first result comes
// back, so input made of two frames must show its error on the first next().
Result<std::optional<FrameEvent>, FrameError> decode_ws_once(const Bytes& bytes) {
  FrameDecoder d;
  d.push(bytes);
  return d.next();
}

TEST(WebSocketHandshakeVectors, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrameVectors, MaskedHelloOfTheRfcExample) {
  const std::string hello = "Hello";
  Bytes frame = encode_client_frame(ws_opcode::kText, ByteSpan(reinterpret_cast<const uint8_t*>(hello.data()), 5),
                                    {0x37, 0xfa, 0x21, 0x3d});
  // 0x85 is the mask bit plus length 5, followed by the four mask bytes. The payload is XORed with
  // them in a cycle: 'H' 0x48 ^ 0x37 is 0x7f, and the fifth byte wraps round to the first mask
  // byte, 'o' 0x6f ^ 0x37 = 0x58.
  EXPECT_EQ(frame, ws_frame_bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(WebSocketFrameVectors, LengthsUseTheirMinimalForms) {
  struct Case {
    size_t length;
    Bytes header;
  };
  // The lengths sit on both sides of each switch. 0xFE is the mask bit plus 126, which announces
  // two length bytes; 0xFF is the mask bit plus 127, which announces eight. 65536 is 0x10000,
  // hence the lone 1 in the third byte from the end.
  const std::vector<Case> cases = {
      {125, ws_frame_bytes({0x82, 0x80 | 125})},
      {126, ws_frame_bytes({0x82, 0xFE, 0x00, 0x7E})},
      {65535, ws_frame_bytes({0x82, 0xFE, 0xFF, 0xFF})},
      {65536, ws_frame_bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    Bytes payload(c.length, 0);
    Bytes frame = encode_client_frame(ws_opcode::kBinary, payload, {1, 2, 3, 4});
    // This has to be an ASSERT, because the lines after it index into the frame. For 125 the sum
    // is 2 + 4 + 125 = 131.
    ASSERT_EQ(frame.size(), c.header.size() + 4 + c.length) << c.length;
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header) << c.length;
    // The payload is all zeros, so XOR leaves the mask itself visible: index 5 % 4 = 1 picks the
    // mask byte with value 2.
    EXPECT_EQ(frame[c.header.size() + 4 + 5], 2) << c.length;  // byte 5 masked with mask byte 1
  }
}

TEST(WebSocketDecoder, FaultyFramesGiveTheirErrorsAndCloseCodes) {
  struct Case {
    const char* name;
    Bytes bytes;
    FrameError error;
    // The code a Close frame would carry for this error: 1002 for a protocol error, 1007 for data
    // that does not fit its type, 1009 for a message too big.
    uint16_t close;
  };
  Bytes ping_no_fin = server_frame(0x09, 1);
  // No FIN bit, so this opens a fragmented message. Its 200000 bytes are under the 262144 limit
  // and so is the second part; only their sum of 400000 goes over, so the limit must count the
  // whole message.
  Bytes two_fragments = server_frame(0x01, 200000, 64);
  Bytes second = server_frame(0x80, 200000, 64);
  // Ten bytes are the first byte, the 127 marker and the eight length bytes.
  second.resize(10);  // the header alone is enough to refuse it
  two_fragments.insert(two_fragments.end(), second.begin(), second.end());
  // A 64-bit length must have its top bit clear. The decoder reports a set one with the same kind
  // as a length in too long a form.
  Bytes top_bit = ws_frame_bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0});
  // In the first byte 0x80 is FIN, 0x40 is RSV1 and the low four bits are the opcode, so 0xC1 is a
  // final text frame with RSV1 set. A control frame may carry 125 bytes at most, so a ping of 126
  // fails although its length form is right. In the UTF-8 case 0x28 cannot follow 0xC3. Code 1005
  // is 0x03ED and is reserved, so it must not appear in a Close frame.
  const std::vector<Case> cases = {
      {"rsv1", server_frame(0xC1, 1), {FrameKind::ReservedBits}, 1002},
      {"opcode 3", server_frame(0x83, 0), {FrameKind::ReservedOpcode, 3}, 1002},
      {"masked", ws_frame_bytes({0x81, 0x81, 1, 2, 3, 4, 'a'}), {FrameKind::MaskedFrame}, 1002},
      {"ping of 126", server_frame(0x89, 126), {FrameKind::BadControlFrame}, 1002},
      {"ping without fin", ping_no_fin, {FrameKind::BadControlFrame}, 1002},
      {"100 in 16 bits", server_frame(0x81, 100, 16), {FrameKind::NonMinimalLength}, 1002},
      {"60000 in 64 bits", server_frame(0x81, 60000, 64), {FrameKind::NonMinimalLength}, 1002},
      {"top bit set", top_bit, {FrameKind::NonMinimalLength}, 1002},
      {"one frame too big", server_frame(0x82, 262145), {FrameKind::MessageTooBig}, 1009},
      {"two fragments too big", two_fragments, {FrameKind::MessageTooBig}, 1009},
      {"continuation first", server_frame(0x80, 1), {FrameKind::FragmentOutOfOrder}, 1002},
      {"text inside a fragmented one", [] {
         // A text fragment without FIN is followed by a complete text frame. Until the first
         // message ends, only continuations and control frames may come.
         Bytes b = server_frame(0x01, 1);
         Bytes c = server_frame(0x81, 1);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(), {FrameKind::FragmentOutOfOrder}, 1002},
      {"bad utf-8", ws_frame_bytes({0x81, 0x02, 0xC3, 0x28}), {FrameKind::InvalidUtf8}, 1007},
      {"close of one byte", ws_frame_bytes({0x88, 0x01, 0x03}), {FrameKind::BadClosePayload}, 1002},
      {"close 1005", ws_frame_bytes({0x88, 0x02, 0x03, 0xED}), {FrameKind::BadClosePayload}, 1002},
  };
  for (const Case& c : cases) {
    auto got = decode_ws_once(c.bytes);
    // Stops here if the frame was accepted, since error() below is meaningful only on a failed
    // result.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_EQ(got.error().close_code(), c.close) << c.name;
  }
}

TEST(WebSocketDecoder, ErrorSentencesAreFixed) {
  EXPECT_EQ(to_string(FrameError{FrameKind::ReservedBits}), "a reserved bit set with no extension agreed");
  EXPECT_EQ(to_string(FrameError{FrameKind::ReservedOpcode, 3}), "opcode 0x3, which is reserved");
  EXPECT_EQ(to_string(FrameError{FrameKind::MessageTooBig}), "a message over 262144 bytes");
}

// The second frame is well formed and would decode on a new decoder. Here the first error must
// come back instead, so a caller cannot resume on a stream whose frame boundaries are no longer
// known.
TEST(WebSocketDecoder, AnErrorSticksAndLaterBytesAreDropped) {
  FrameDecoder d;
  d.push(server_frame(0xC1, 1));
  ASSERT_FALSE(d.next());
  d.push(server_frame(0x81, 1));
  auto again = d.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FrameKind::ReservedBits);
}

TEST(WebSocketDecoder, FragmentsWithAPingBetweenAreDeliveredWholeAfterThePing) {
  FrameDecoder d;
  // 0x01 opens a text message, 0x00 continues it and 0x80 ends it, with the ping 0x89 between. All
  // four are pushed before the first next(), so the order of events comes from the decoder and not
  // from the timing of the pushes.
  for (const Bytes& part : {server_frame(0x01, 2, 0, 'x'), server_frame(0x00, 2, 0, 'y'), server_frame(0x89, 1, 0, 'p'),
                            server_frame(0x80, 2, 0, 'z')})
    d.push(part);
  auto first = d.next();
  // Two layers are tested: the Result must not be an error, and the optional inside it must hold
  // an event.
  ASSERT_TRUE(first && *first);
  const auto* ping = std::get_if<frame_event::Ping>(&**first);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->payload, Bytes{'p'});
  auto second = d.next();
  ASSERT_TRUE(second && *second);
  const auto* text = std::get_if<frame_event::Text>(&**second);
  ASSERT_TRUE(text);
  // The three fragments are joined in order, and the ping's 'p' does not leak into the text.
  EXPECT_EQ(text->bytes, (Bytes{'x', 'x', 'y', 'y', 'z', 'z'}));
  auto none = d.next();
  // Running out of bytes is a success holding an empty optional, which is how a caller tells "wait
  // for more" from a fault.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(WebSocketDecoder, Utf8SplitAcrossFragmentsIsAccepted) {
  FrameDecoder d;
  // 0xC3 0xA9 is one character cut in two. The first fragment alone is not valid UTF-8, so the
  // check may not treat each fragment as a complete text.
  d.push(ws_frame_bytes({0x01, 0x01, 0xC3}));
  d.push(ws_frame_bytes({0x80, 0x01, 0xA9}));
  auto got = d.next();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(std::holds_alternative<frame_event::Text>(**got));
}

TEST(WebSocketDecoder, ABytewiseFrameWaitsUntilWhole) {
  // A length of 300 takes the 16-bit form, so the header is 4 bytes and the byte-by-byte feed also
  // splits the header, not just the payload.
  const Bytes frame = server_frame(0x82, 300, 16);
  FrameDecoder d;
  // Stops one byte short of the end. Every step up to there must give neither an error nor an
  // event, and the last byte alone completes the frame.
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    d.push(ByteSpan(&frame[i], 1));
    auto step = d.next();
    ASSERT_TRUE(step);
    ASSERT_FALSE(*step) << i;
  }
  d.push(ByteSpan(&frame.back(), 1));
  auto done = d.next();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(std::get<frame_event::Binary>(**done).bytes.size(), 300u);
}

TEST(WebSocketDecoder, ClosePayloads) {
  // The first two bytes are the code, high byte first: 0x03E8 is 1000. The rest is the reason.
  auto bye = parse_close_payload(ws_frame_bytes({0x03, 0xE8, 'b', 'y', 'e'}));
  ASSERT_TRUE(bye);
  EXPECT_EQ(std::get<frame_event::Close>(*bye).code, 1000);
  EXPECT_EQ(std::get<frame_event::Close>(*bye).reason, "bye");
  // No payload at all is legal and gives a Close without a code, unlike the one-byte payload
  // refused above.
  auto empty = parse_close_payload({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(std::get<frame_event::Close>(*empty).code);
  // 999 is below the range, 1004, 1006 and 1015 are reserved, 2999 lies just under the first code
  // open to libraries, and 5000 is past the end.
  for (uint16_t code : {999, 1004, 1006, 1015, 2999, 5000}) {
    const Bytes payload{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    EXPECT_FALSE(parse_close_payload(payload)) << code;
  }
  // 3000 and 4999 are the outer edges of the range left to libraries and applications, so both
  // must pass.
  for (uint16_t code : {1000, 1003, 1007, 1014, 3000, 4999}) {
    const Bytes payload{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    EXPECT_TRUE(parse_close_payload(payload)) << code;
  }
}

TEST(WebSocketConfigCheck, HostAndResource) {
  struct Case {
    const char* host;
    const char* resource;
    std::optional<WebSocketConfigError> error;
  };
  // A query is part of the resource and passes. A '#' fails because a fragment has no place in a
  // request line, and a space would split that line.
  const std::vector<Case> cases = {
      {"192.0.2.20:8443", "/sip?tenant=7", std::nullopt},
      {"a/b", "/ws", WebSocketConfigError::BadHost},
      {"a b", "/ws", WebSocketConfigError::BadHost},
      {"", "/ws", WebSocketConfigError::BadHost},
      {"a/b", "ws", WebSocketConfigError::BadHost},  // the host is checked first
      {"example.com", "ws", WebSocketConfigError::BadResource},
      {"example.com", "/a b", WebSocketConfigError::BadResource},
      {"example.com", "/a#b", WebSocketConfigError::BadResource},
  };
  for (const Case& c : cases) {
    auto got = WebSocketConfig::create(c.host, c.resource);
    if (c.error) {
      ASSERT_FALSE(got) << c.host << " " << c.resource;
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << c.host << " " << c.resource;
    }
  }
  EXPECT_EQ(to_string(WebSocketConfigError::BadHost), "not a host a Host header can carry");
}

// Each field must bring its own CRLF. The final CRLF added here is then the blank line that ends
// the head; without fields the status line is followed directly by it.
std::string answer_with(std::string_view status, std::string_view fields) {
  return std::string(status) + "\r\n" + std::string(fields) + "\r\n";
}

TEST(WebSocketHandshakeAnswer, ChecksInOrder) {
  const std::string accept = websocket_accept("dGhlIHNhbXBsZSBub25jZQ==");
  const std::string good_fields =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Protocol: sip\r\n";
  struct Case {
    std::string head;
    std::optional<std::string> error;
  };
  // "1010" shows that the status is compared whole, not by its first three digits. "WebSocket" and
  // "SIP" pass because case does not count, and Connection is read as a list. A second Accept
  // field fails even though both values are right, "sip, foo" fails because one protocol must be
  // chosen, and an empty Extensions field still counts as present.
  const std::vector<Case> cases = {
      {answer_with("HTTP/1.1 101 Switching Protocols", good_fields), std::nullopt},
      {answer_with("HTTP/1.0 101 Switching Protocols", good_fields), std::nullopt},
      {answer_with("HTTP/1.1 101 Switching Protocols",
                   "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: " + accept +
                       "\r\nSec-WebSocket-Protocol: SIP\r\n"),
       std::nullopt},
      {answer_with("HTTP/1.1 200 OK", good_fields), "the server answered \"HTTP/1.1 200 OK\", not 101"},
      {answer_with("HTTP/1.1 1010", good_fields), "the server answered \"HTTP/1.1 1010\", not 101"},
      {answer_with("HTTP/1.1 101 x", good_fields + "Junk\r\n"), "a header line with no colon: \"Junk\""},
      {answer_with("HTTP/1.1 101 x", "Connection: Upgrade\r\n"), "the answer's Upgrade is not websocket"},
      {answer_with("HTTP/1.1 101 x", "Upgrade: websocket\r\n"), "the answer's Connection is not Upgrade"},
      {answer_with("HTTP/1.1 101 x", "Upgrade: websocket\r\nConnection: Upgrade\r\n"),
       "the answer has no Sec-WebSocket-Accept"},
      {answer_with("HTTP/1.1 101 x", good_fields + "Sec-WebSocket-Accept: " + accept + "\r\n"),
       "the answer's Sec-WebSocket-Accept is not the key's"},
      {answer_with("HTTP/1.1 101 x", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                                         "\r\nSec-WebSocket-Protocol: sip, foo\r\n"),
       "the server did not agree to the sip subprotocol"},
      {answer_with("HTTP/1.1 101 x", good_fields + "Sec-WebSocket-Extensions:\r\n"),
       "the server turned on an extension nobody offered"},
  };
  for (const Case& c : cases) {
    auto got = check_handshake_answer(ByteSpan(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()), accept);
    if (c.error) {
      ASSERT_FALSE(got) << c.head;
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << c.head << (got ? "" : got.error());
    }
  }
}

TEST(WebSocketLinkRandom, DrawsAreSha1OfSeedAndCounter) {
  // Two generators with the same seed and counter must give the same sequence, which is what makes
  // an agent's draws repeatable in tests.
  LinkRandom r{std::string(32, 'a'), 0};
  LinkRandom again{std::string(32, 'a'), 0};
  const auto first = r.draw();
  EXPECT_EQ(r.counter, 1u);
  EXPECT_NE(r.draw(), first);
  // The first generator has drawn twice by now and this one not at all, so its first draw equals
  // the other's first.
  EXPECT_EQ(again.draw(), first);
  const std::string name = invalid_host_name(again);
  EXPECT_EQ(name.size(), 20u);
  EXPECT_TRUE(name.ends_with(".invalid"));
  // The first character outside the set is the dot at index 12, so the name is 12 lower-case
  // letters or digits plus the 8 characters of ".invalid", 20 in all.
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), 12u);
}

TEST(WebSocketUriSpans, HostPortSpanAndNamedAddress) {
  struct Case {
    const char* uri;
    std::optional<std::string> hostport;
  };
  // The span keeps the port and the IPv6 brackets but drops the user part and the parameters. The
  // ";p=1" before the '@' belongs to the user part and must not end the search. A URI with no host
  // gives no span.
  const std::vector<Case> cases = {
      {"sip:192.0.2.10:5060;ob", "192.0.2.10:5060"},
      {"SIPS:alice@[2001:db8::1]:5061?x=y", "[2001:db8::1]:5061"},
      {"sip:alice;p=1@host", "host"},
      {"tel:+15551234", std::nullopt},
      {"sip:alice@;x", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string_view text = c.uri;
    auto span = uri_hostport_span(text);
    if (!c.hostport) {
      EXPECT_FALSE(span) << c.uri;
      continue;
    }
    ASSERT_TRUE(span) << c.uri;
    // The span holds offsets into the caller's text, with end one past the last character.
    EXPECT_EQ(text.substr(span->begin, span->end - span->begin), *c.hostport);
  }
  const SocketAddress local = *SocketAddress::parse("192.0.2.10:5060");
  // A sip URI without a port stands for 5060, so it names the local address. The sips one does
  // not, and a host name does not either, even with the right port.
  EXPECT_TRUE(uri_names_address(*core::Uri::parse("sip:192.0.2.10"), local));
  EXPECT_FALSE(uri_names_address(*core::Uri::parse("sips:192.0.2.10"), local));
  EXPECT_FALSE(uri_names_address(*core::Uri::parse("sip:host.example:5060"), local));
}

}  // namespace
}  // namespace tovrek::ua
