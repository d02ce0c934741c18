#pragma once
// An account registering with a far end that the test plays: each REGISTER
// the agent sends is read back and answered with the fields it carried.
#include <string>
#include <vector>

#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua::testing {

struct RegistrarTest : PumpTest {
  AccountId id = 0;
  std::string last;  // the last REGISTER sent

  AccountConfig account() {
    AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.1:5060"));
    c.registrar = *core::Uri::parse("sip:example.com");
    c.destination = far;
    c.transport = 1;
    return c;
  }
  void add(AccountConfig c) { id = a.add_account(std::move(c)); }
  // Sends the account's REGISTER and keeps it.
  void start(bool remove = false, Instant now = kStart) {
    ASSERT_TRUE(send_register(a, id, remove, now));
    ASSERT_TRUE(take_register());
  }
  // The last REGISTER among what the agent sent, kept; false when none.
  bool take_register() {
    bool found = false;
    for (std::string& m : sent())
      if (m.starts_with("REGISTER ")) {
        last = std::move(m);
        found = true;
      }
    return found;
  }
  // A response to the last REGISTER: `extra` header lines end in CRLF.
  std::string reply(int status, std::string_view reason, std::string_view extra = {}) const {
    std::string out = "SIP/2.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Via: " + *field(last, "Via") + "\r\n";
    out += "From: " + *field(last, "From") + "\r\n";
    out += "To: " + *field(last, "To") + ";tag=reg1\r\n";
    out += "Call-ID: " + *field(last, "Call-ID") + "\r\n";
    out += "CSeq: " + *field(last, "CSeq") + "\r\n";
    out.append(extra);
    out += "Content-Length: 0\r\n\r\n";
    return out;
  }
  void answer(int status, std::string_view reason, std::string_view extra = {}, Instant now = kStart,
              std::optional<SocketAddress> from = std::nullopt) {
    datagram(reply(status, reason, extra), now, from);
  }
  template <class T>
  std::vector<T> events_of() {
    std::vector<T> out;
    for (Event& e : events())
      if (const auto* t = e.get<T>()) out.push_back(*t);
    return out;
  }
  const RegistrationRecord& record() { return AgentInternals::registrations(a).table().at(id); }
};

}  // namespace tovrek::ua::testing
