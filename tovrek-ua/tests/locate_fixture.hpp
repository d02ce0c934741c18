#pragma once
// An agent on one UDP transport whose lookups are answered from a table,
// with accounts whose server is a name to locate.
#include <string>
#include <utility>
#include <vector>

#include "lookup_table.hpp"
#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/locate/records.hpp"

namespace tovrek::ua::testing {

inline const SocketAddress kFirst = sa("192.0.2.1:5070");
inline const SocketAddress kSecond = sa("192.0.2.2:5071");
inline const SocketAddress kThird = sa("192.0.2.3:5072");

inline LookupTable::Entry srv_answer(std::vector<core::DnsRecord> records) {
  return {"_sip._udp.example.test", RecordType::Srv, core::DnsAnswer::of(std::move(records))};
}
inline LookupTable::Entry a_answer(std::string name, std::string_view ip, uint64_t ttl = 300) {
  return {std::move(name), RecordType::A, core::DnsAnswer::of({a_record(ip, ttl)})};
}

// Both servers in one SRV answer, the first preferred.
inline std::vector<LookupTable::Entry> two_servers(uint64_t ttl = 300) {
  return {srv_answer({srv_record(10, 5070, "one.example.test", ttl), srv_record(20, 5071, "two.example.test", ttl)}),
          a_answer("one.example.test", "192.0.2.1", ttl), a_answer("two.example.test", "192.0.2.2", ttl)};
}

struct LocateTest : PumpTest {
  LookupTable dns;
  std::vector<Event> log;

  // Collects the agent's events and answers its lookups until it asks no more.
  void settle(Instant now) {
    do {
      while (auto e = a.pop_event()) log.push_back(std::move(*e));
    } while (dns.answer_new(a, log, now));
  }
  AccountId add(bool registers, std::string_view server = "sip:example.test") {
    // A contact the servers on 192.0.2.0/24 can reach.
    AccountConfig c = AccountConfig(*core::Uri::parse("sip:alice@example.com"),
                                    *core::Uri::parse("sip:alice@198.51.100.4:5060"))
                          .set_server_uri(*core::Uri::parse(server));
    c.transport = 1;
    if (registers) c.registrar = *core::Uri::parse("sip:example.test");
    return a.add_account(std::move(c));
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const Event& e : log)
      if (const T* t = e.get<T>()) out.push_back(*t);
    return out;
  }
  // Destinations of what the agent sends now whose text starts with `prefix`.
  std::vector<std::pair<SocketAddress, std::string>> sent_to(std::string_view prefix) {
    std::vector<std::pair<SocketAddress, std::string>> out;
    while (auto m = a.poll_transmit()) {
      std::string text(as_text(ByteSpan(*m->bytes)));
      if (text.starts_with(prefix)) out.emplace_back(m->destination, std::move(text));
    }
    return out;
  }
  const LocateRecord& record(AccountId id) { return AgentInternals::locations(a).table().at(id); }
};

// The answer a server gives to `request`: its Via, From, To, Call-ID and
// CSeq, then `extra` (lines ending in CRLF).
inline std::string reply_to(const std::string& request, std::string_view status_line, std::string_view extra = {}) {
  std::string out = "SIP/2.0 " + std::string(status_line) + "\r\n";
  for (std::string_view name : {"Via", "From", "To", "Call-ID", "CSeq"})
    out += std::string(name) + ": " + field(request, name).value_or("") + "\r\n";
  out.append(extra);
  return out + "Content-Length: 0\r\n\r\n";
}

}  // namespace tovrek::ua::testing
