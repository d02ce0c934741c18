#pragma once
// Test helpers for the client transaction machines: messages, hops and a
// virtual clock that fires a machine's timers one after the other.
#include <string>
#include <string_view>
#include <vector>

#include "../headers/message_fixture.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/transaction/output.hpp"

namespace tovrek::core::testing {

inline Hop hop_on(Transport protocol, TransportId id = 1) {
  Hop h;
  h.destination = *SocketAddress::parse("192.0.2.9:5060");
  h.transport = id;
  h.protocol = protocol;
  return h;
}

inline RawMessage invite_request(std::string_view branch = "z9hG4bKinvite1") {
  std::string via = "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) + ";rport";
  return message("INVITE sip:bob@b.example SIP/2.0",
                 {via, "Route: <sip:p1.example;lr>, <sip:p2.example;lr>", "Max-Forwards: 69",
                  "From: <sip:alice@a.example>;tag=f1", "To: <sip:bob@b.example>", "Call-ID: c1", "CSeq: 7 INVITE",
                  "Contact: <sip:alice@192.0.2.1>", "Content-Length: 0"});
}

inline RawMessage options_request(std::string_view branch = "z9hG4bKoptions1") {
  std::string via = "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) + ";rport";
  return message("OPTIONS sip:bob@b.example SIP/2.0",
                 {via, "Max-Forwards: 70", "From: <sip:alice@a.example>;tag=f1", "To: <sip:bob@b.example>",
                  "Call-ID: c2", "CSeq: 1 OPTIONS", "Content-Length: 0"});
}

inline RawMessage response_to(int status, std::string_view method = "INVITE", std::string_view to_tag = "t9",
                              std::string_view branch = "z9hG4bKinvite1") {
  std::string start = "SIP/2.0 " + std::to_string(status) + " Whatever";
  std::string via = "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) + ";rport";
  std::string to = "To: <sip:bob@b.example>";
  if (!to_tag.empty()) to += ";tag=" + std::string(to_tag);
  std::string cseq = "CSeq: 7 " + std::string(method);
  return message(start, {via, "From: <sip:alice@a.example>;tag=f1", to, "Call-ID: c1", cseq, "Content-Length: 0"});
}

inline std::string text(const RawMessage& m) { return std::string(as_text(m.bytes())); }

// One step of the virtual clock: when a timer fired and what it decided.
struct Fired {
  Instant at;
  MachineOutput output;
};

// Fires the machine's timers in order until it ends or nothing is armed
// before `until`.
template <class Machine>
std::vector<Fired> run_timers(Machine& m, Instant until) {
  std::vector<Fired> out;
  while (auto due = m.next_deadline()) {
    if (*due > until) break;
    Fired f{*due, m.on_timer(*due)};
    bool ended = f.output.ended;
    out.push_back(std::move(f));
    if (ended) break;
  }
  return out;
}

inline Instant ms(uint64_t v) { return Instant::from_millis(v); }

}  // namespace tovrek::core::testing
