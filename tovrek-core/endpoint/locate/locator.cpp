// The RFC 3263 steps: NAPTR (when wanted) picks the SRV names, SRV (RFC 2782
// ordering, weights drawn from the locator's own xorshift generator) picks
// the targets and ports, and A or AAAA turns them into addresses. An answer
// that fits no waiting step is dropped and changes nothing.
#include "tovrek-core/endpoint/locate/locator.hpp"

#include <algorithm>
#include <tuple>

#include "tovrek-base/text.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::core {
namespace {

// Works out a server's addresses as a small state machine that its owner drives. Locator::create
// either sets the result at once or queues the first question; the owner takes questions with
// next_query and hands each answer to locate_server together with its query. That function checks
// the query against phase_ and passes the answer to on_naptr, on_srv or on_address, which queue
// the next questions or set result_. The smallest time-to-live and any resolver failure noted on
// the way are kept across steps and shape the final result.
std::string_view without_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// An empty result marks a transport the DNS steps cannot serve; callers use it both as a port and
// as that test.
std::optional<uint16_t> default_sip_port(Transport t) {
  switch (t) {
    case Transport::Udp:
    case Transport::Tcp: return 5060;
    case Transport::Tls: return 5061;
    default: return std::nullopt;
  }
}

}  // namespace

std::string to_string(RecordType type) {
  switch (type) {
    case RecordType::Naptr: return "NAPTR";
    case RecordType::Srv: return "SRV";
    case RecordType::A: return "A";
    case RecordType::Aaaa: return "AAAA";
  }
  return "?";
}

std::string to_string(const Query& query) { return to_string(query.record) + " " + query.name; }

std::string to_string(LocateFailure failure) {
  switch (failure) {
    case LocateFailure::NotFound: return "not found";
    case LocateFailure::Unanswered: return "unanswered";
    case LocateFailure::Unsupported: return "unsupported";
  }
  return "?";
}

Locator Locator::create(std::string_view server_uri, Transport transport, bool ipv6, bool naptr_wanted,
                        uint64_t seed) {
  Locator l(transport, ipv6, seed);
  auto uri = Uri::parse(server_uri);
  std::optional<SipUri> parts = uri ? uri->parts() : std::nullopt;
  if (!parts) {
    l.fail(LocateFailure::NotFound);
    return l;
  }
  std::optional<uint16_t> port = parts->port ? parts->port : default_sip_port(transport);
  if (parts->host.kind != UriHost::Kind::Name) {
    const IpAddress& ip = parts->host.address;
    // The family is checked before the port, so an IPv6 literal on an IPv4 transport is NotFound
    // even when the transport also lacks a default port.
    if (!l.right_family(ip)) {
      l.fail(LocateFailure::NotFound);
    } else if (!port) {
      l.fail(LocateFailure::Unsupported);
    } else {
      l.result_ = LocatedTargets{{SocketAddress(ip, *port)}, std::nullopt};
    }
    return l;
  }
  l.host_ = std::string(parts->host.name);
  // An explicit port rules out NAPTR and SRV, because SRV would supply a port of its own; only the
  // address is looked up.
  if (parts->port) {
    l.address_step({Target{l.host_, *parts->port}});
  } else if (naptr_wanted && default_sip_port(transport)) {
    l.queries_.push_back(Query{l.host_, RecordType::Naptr});
    l.phase_ = Phase::Naptr;
  } else {
    l.srv_step({});
  }
  return l;
}

// Taking a question removes it from the queue, so the owner has to keep it to pass back with the
// answer.
std::optional<Query> Locator::next_query() {
  if (queries_.empty()) return std::nullopt;
  Query q = std::move(queries_.front());
  queries_.pop_front();
  return q;
}

bool locate_server(Locator& locator, const Query& query, const DnsAnswer& answer) {
  using Phase = Locator::Phase;
  switch (locator.phase_) {
    case Phase::Naptr:
      if (query.record != RecordType::Naptr || query.name != locator.host_) return false;
      return locator.on_naptr(answer);
    case Phase::Srv:
      // Only the name at the front of srv_names_ has a question open, so an answer for another
      // name is refused before on_srv can pop the wrong entry.
      if (query.record != RecordType::Srv || locator.srv_names_.empty() || query.name != locator.srv_names_.front())
        return false;
      return locator.on_srv(answer);
    case Phase::Address:
      if (query.record != (locator.ipv6_ ? RecordType::Aaaa : RecordType::A)) return false;
      return locator.on_address(query, answer);
    case Phase::Idle: return false;
  }
  return false;
}

bool Locator::on_naptr(const DnsAnswer& answer) {
  std::string_view service = transport_ == Transport::Udp   ? "SIP+D2U"
                             : transport_ == Transport::Tcp ? "SIP+D2T"
                                                            : "SIPS+D2T";
  std::vector<const NaptrRecord*> kept;
  if (answer.kind == DnsAnswer::Kind::Records) {
    for (const DnsRecord& r : answer.records) {
      const auto* n = std::get_if<NaptrRecord>(&r);
      if (!n) continue;
      // Only records whose flag leads on to an SRV lookup are used; the others do not lower the
      // time-to-live either.
      if (n->flags != "s" && n->flags != "S") continue;
      if (!ascii_iequals(n->services, service)) continue;
      lower_ttl(n->ttl);
      kept.push_back(n);
    }
  }
  // Lower order wins, then lower preference, and ties keep the answer's sequence: (10,50),
  // (10,20), (5,90) becomes (5,90), (10,20), (10,50).
  std::stable_sort(kept.begin(), kept.end(), [](const NaptrRecord* a, const NaptrRecord* b) {
    return std::tie(a->order, a->preference) < std::tie(b->order, b->preference);
  });
  std::deque<std::string> names;
  for (const NaptrRecord* n : kept) names.push_back(n->replacement);
  // If no record fits, or the lookup failed, the list is empty and srv_step builds the usual name
  // from the host.
  srv_step(std::move(names));
  return true;
}

void Locator::srv_step(std::deque<std::string> names) {
  if (names.empty()) {
    switch (transport_) {
      case Transport::Udp: names.push_back("_sip._udp." + host_); break;
      case Transport::Tcp: names.push_back("_sip._tcp." + host_); break;
      case Transport::Tls: names.push_back("_sips._tcp." + host_); break;
      default: fail(LocateFailure::Unsupported); return;
    }
  }
  // The question copies the front name before the list is moved away; swapping these lines would
  // read a moved-from list. The name stays at the front until its answer arrives.
  queries_.push_back(Query{names.front(), RecordType::Srv});
  srv_names_ = std::move(names);
  phase_ = Phase::Srv;
}

bool Locator::on_srv(const DnsAnswer& answer) {
  srv_names_.pop_front();
  // A resolver failure is remembered even if a later name works, and matters only if no address is
  // found: the outcome is then Unanswered instead of NotFound.
  if (answer.kind == DnsAnswer::Kind::ResolverFailed) resolver_failed_ = true;
  std::vector<SrvRecord> records;
  if (answer.kind == DnsAnswer::Kind::Records)
    for (const DnsRecord& r : answer.records)
      if (const auto* s = std::get_if<SrvRecord>(&r)) records.push_back(*s);

  if (records.empty()) {
    // Names are tried one by one until one yields SRV records. The default port read further down
    // has a value, because only UDP, TCP and TLS get past srv_step or the NAPTR test in create.
    if (!srv_names_.empty()) {
      srv_step(std::move(srv_names_));
      return true;
    }
    // No SRV at all: the host itself on the transport's default port.
    address_step({Target{host_, *default_sip_port(transport_)}});
    return true;
  }
  // A lone target of "." is empty once its dots are stripped. Remaining names are given up as
  // well.
  if (records.size() == 1 && without_trailing_dots(records[0].target).empty()) {
    // RFC 2782: the service is decidedly not available at this domain.
    lower_ttl(records[0].ttl);
    srv_names_.clear();
    fail(LocateFailure::NotFound);
    return true;
  }
  for (const SrvRecord& s : records) lower_ttl(s.ttl);
  std::vector<Target> targets;
  order_srv(records, targets);
  srv_names_.clear();
  address_step(targets);
  return true;
}

// RFC 2782: by priority, and within one priority a weighted random draw for
// each place in turn.
void Locator::order_srv(std::vector<SrvRecord>& records, std::vector<Target>& out) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
  size_t start = 0;
  while (start < records.size()) {
    size_t end = start;
    while (end < records.size() && records[end].priority == records[start].priority) ++end;
    std::vector<SrvRecord> group(records.begin() + static_cast<ptrdiff_t>(start),
                                 records.begin() + static_cast<ptrdiff_t>(end));
    // Zero weights go first so that a draw of 0 can pick them; behind a positive weight they could
    // not win until that record was gone.
    std::stable_partition(group.begin(), group.end(), [](const SrvRecord& s) { return s.weight == 0; });
    while (!group.empty()) {
      uint64_t sum = 0;
      for (const SrvRecord& s : group) sum += s.weight;
      // Adding 1 makes the draw include the sum and avoids dividing by zero when all weights are
      // 0. With weights 0, 10 and 30, r runs from 0 to 40: 0 picks the first, 1 to 10 the second,
      // 11 to 40 the third.
      const uint64_t r = next_random() % (sum + 1);
      size_t pick = group.size() - 1;
      uint64_t running = 0;
      for (size_t i = 0; i < group.size(); ++i) {
        running += group[i].weight;
        if (running >= r) {
          pick = i;
          break;
        }
      }
      // A "." target among several records is drawn like the rest but left out of the list.
      if (!without_trailing_dots(group[pick].target).empty())
        out.push_back(Target{group[pick].target, group[pick].port});
      // The picked record leaves the group, so the next round sums only the remaining weights and
      // the loop comes to an end.
      group.erase(group.begin() + static_cast<ptrdiff_t>(pick));
    }
    start = end;
  }
}

void Locator::address_step(const std::vector<Target>& targets) {
  const RecordType type = ipv6_ ? RecordType::Aaaa : RecordType::A;
  // One question serves all ports of a name. Targets a:5060, A:5070 and a:5060 give two entries
  // and a single query, since names compare without case and the exact repeat is skipped.
  for (const Target& t : targets) {
    bool same_name = false;
    bool duplicate = false;
    for (const AddressTarget& a : address_targets_) {
      if (!ascii_iequals(a.name, t.name)) continue;
      same_name = true;
      duplicate = duplicate || a.port == t.port;
    }
    if (duplicate) continue;
    address_targets_.push_back(AddressTarget{t.name, t.port, AddressTarget::State::Waiting, {}, false});
    if (!same_name) queries_.push_back(Query{t.name, type});
  }
  // No targets remain when each SRV record pointed at ".".
  if (address_targets_.empty()) {
    fail(resolver_failed_ ? LocateFailure::Unanswered : LocateFailure::NotFound);
    return;
  }
  phase_ = Phase::Address;
}

bool Locator::on_address(const Query& query, const DnsAnswer& answer) {
  bool taken = false;
  for (AddressTarget& t : address_targets_) {
    // One answer settles every waiting entry of that name, whatever its port. A second answer for
    // the same name finds none waiting and is dropped.
    if (t.state != AddressTarget::State::Waiting || !ascii_iequals(t.name, query.name)) continue;
    taken = true;
    if (answer.kind == DnsAnswer::Kind::Records) {
      for (const DnsRecord& r : answer.records) {
        const auto* a = std::get_if<AddressRecord>(&r);
        if (!a || !right_family(a->ip)) continue;
        lower_ttl(a->ttl);
        t.addresses.push_back(a->ip);
      }
      // Records without an address of the right family count as a failure, but not as a resolver
      // failure.
      t.state = t.addresses.empty() ? AddressTarget::State::Failed : AddressTarget::State::Found;
    } else {
      t.state = AddressTarget::State::Failed;
      t.resolver_failure = answer.kind == DnsAnswer::Kind::ResolverFailed;
    }
  }
  if (!taken) return false;
  for (const AddressTarget& t : address_targets_)
    if (t.state == AddressTarget::State::Waiting) return true;

  LocatedTargets located;
  // Addresses are gathered in target order, not in the order the answers came, which preserves the
  // SRV ranking. Two names leading to the same address and port yield one entry, at the earlier
  // place.
  for (const AddressTarget& t : address_targets_) {
    if (t.resolver_failure) resolver_failed_ = true;
    for (const IpAddress& ip : t.addresses) {
      SocketAddress s(ip, t.port);
      if (std::find(located.addresses.begin(), located.addresses.end(), s) == located.addresses.end())
        located.addresses.push_back(s);
    }
  }
  phase_ = Phase::Idle;
  if (located.addresses.empty()) {
    fail(resolver_failed_ ? LocateFailure::Unanswered : LocateFailure::NotFound);
    return true;
  }
  located.ttl = ttl_;
  result_ = std::move(located);
  return true;
}

uint64_t Locator::next_random() {
  // The state must not be zero, since xorshift would then return zero forever; the constructor
  // sets the lowest bit of the seed to prevent that. The same seed repeats the same choices.
  uint64_t x = rng_;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  rng_ = x;
  return x;
}

void Locator::lower_ttl(Duration ttl) {
  // The first value is taken as it is, later ones only if smaller, so the result expires with its
  // shortest-lived record.
  if (!ttl_ || ttl < *ttl_) ttl_ = ttl;
}

void Locator::fail(LocateFailure failure) {
  // Going idle makes locate_server drop answers that arrive after the failure.
  phase_ = Phase::Idle;
  result_ = failure;
}

}  // namespace tovrek::core
