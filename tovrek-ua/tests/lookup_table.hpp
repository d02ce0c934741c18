#pragma once
// A host's name lookups answered from a fixed table instead of a resolver:
// each LookupWanted the agent raised gets the table's answer for its name
// and record type, or "nothing" when the table has none.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tovrek-core/endpoint/locate/locator.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/locate/location_commands.hpp"

namespace tovrek::ua::testing {

inline core::DnsRecord srv_record(uint16_t priority, uint16_t port, std::string target, uint64_t ttl = 300) {
  return core::SrvRecord{Duration::from_secs(ttl), priority, 0, port, std::move(target)};
}
inline core::DnsRecord a_record(std::string_view ip, uint64_t ttl = 300) {
  return core::AddressRecord{Duration::from_secs(ttl), *IpAddress::parse(ip)};
}

struct LookupTable {
  struct Entry {
    std::string name;
    RecordType record;
    core::DnsAnswer answer;
  };
  std::vector<Entry> entries;
  size_t seen = 0;  // events of the host's list already looked at

  core::DnsAnswer find(const Query& q) const {
    for (const Entry& e : entries)
      if (e.name == q.name && e.record == q.record) return e.answer;
    return core::DnsAnswer::nothing();
  }

  // Answers every LookupWanted among `events` from `seen` on; true when
  // there was one.
  bool answer_new(Agent& agent, const std::vector<Event>& events, Instant now) {
    bool any = false;
    // Answering may raise more events; the caller's list only grows.
    std::vector<std::pair<AccountId, Query>> wanted;
    for (; seen < events.size(); ++seen)
      if (const auto* w = events[seen].get<event::LookupWanted>()) wanted.emplace_back(w->account, w->query);
    for (const auto& [account, query] : wanted) {
      (void)agent.location_commands().looked_up(account, query.name, find(query), now);
      any = true;
    }
    return any;
  }
};

}  // namespace tovrek::ua::testing
