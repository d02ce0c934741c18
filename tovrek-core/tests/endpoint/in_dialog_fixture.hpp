#pragma once
// Test helper: a call this end placed over UDP (INVITE with CSeq 10 from
// 192.0.2.1:5060 to 192.0.2.9:5060), the far end's responses to it, and a
// dialog the far end created.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "../headers/message_fixture.hpp"
#include "inbound_fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core::testing {

inline SharedBytes bytes_of(std::string_view text) {
  return std::make_shared<const Bytes>(as_bytes(text).begin(), as_bytes(text).end());
}

inline Hop peer_hop() { return Hop{sa("192.0.2.9:5060"), std::nullopt, 1, Transport::Udp}; }

inline RawMessage call_invite(std::string_view branch = "z9hG4bKcall1", uint32_t cseq = 10) {
  std::string via = "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) + ";rport";
  std::string cs = "CSeq: " + std::to_string(cseq) + " INVITE";
  return message("INVITE sip:bob@192.0.2.9 SIP/2.0",
                 {via, "Max-Forwards: 70", "From: <sip:alice@192.0.2.1>;tag=f1", "To: <sip:bob@192.0.2.9>",
                  "Call-ID: call-1", cs, "Supported: 100rel", "Contact: <sip:alice@192.0.2.1>",
                  "Content-Length: 0"});
}

// A response to a request of the call: `first` is the status line's tail
// ("183 Session Progress"), `extra` goes after Contact.
inline std::string call_response(std::string_view first, std::string_view extra = {},
                                 std::string_view cseq = "10 INVITE", std::string_view branch = "z9hG4bKcall1",
                                 std::string_view tag = "t1") {
  std::string r = "SIP/2.0 " + std::string(first) + "\r\n";
  r += "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) + ";rport=5060\r\n";
  r += "Record-Route: <sip:p1.example;lr>, <sip:p2.example;lr>\r\n";
  r += "From: <sip:alice@192.0.2.1>;tag=f1\r\n";
  r += "To: <sip:bob@192.0.2.9>;tag=" + std::string(tag) + "\r\n";
  r += "Call-ID: call-1\r\nCSeq: " + std::string(cseq) + "\r\n";
  r += "Contact: <sip:bob@192.0.2.9:5070>\r\n";
  r += extra;
  r += "Content-Length: 0\r\n\r\n";
  return r;
}

// The branch of a request's top Via.
inline std::string branch_of(const std::string& request) {
  size_t at = request.find(";branch=");
  if (at == std::string::npos) return {};
  at += 8;
  return request.substr(at, request.find_first_of(";\r", at) - at);
}

struct PlacedCall {
  Endpoint ep = make_endpoint();
  InviteClientHandle invite;

  PlacedCall() {
    bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
    invite = *inside(ep).start_invite(call_invite(), peer_hop(), at_ms(0));
    drain(ep);
  }
  void in(const std::string& bytes, uint64_t ms = 10) {
    ASSERT_TRUE(datagram(ep, 1, bytes, "192.0.2.9:5060", "192.0.2.1:5060", at_ms(ms)));
  }
  // The 200 that confirms the dialog, and its ACK sent; the queues drained.
  DialogHandle answered(bool ack = true) {
    in(call_response("200 OK"));
    auto ev = drain_events(ep);
    DialogHandle dialog{};
    for (auto& e : ev)
      if (auto* ok = e.get<endpoint_event::Established>()) dialog = ok->dialog;
    if (ack) {
      EXPECT_TRUE(ep.acknowledge(dialog, nullptr, at_ms(20)));
    }
    drain(ep);
    return dialog;
  }
};

}  // namespace tovrek::core::testing
