#pragma once
// Locating a SIP server (RFC 3263 sections 4.1 to 4.3) without a resolver of
// our own: the locator puts one DNS question at a time to the host (NAPTR,
// SRV, then A or AAAA), works each answer and ends with the ordered list of
// socket addresses to try, with the smallest time-to-live it saw, or with a
// failure. It keeps no clock and no timer: looking up again when the
// time-to-live runs out, and retrying, are its owner's business.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/transport.hpp"

namespace tovrek::core {

enum class RecordType : uint8_t { Naptr = 0, Srv = 1, A = 2, Aaaa = 3 };

// "NAPTR", "SRV", "A", "AAAA".
std::string to_string(RecordType type);

// One DNS question for the host.
struct Query {
  std::string name;
  RecordType record = RecordType::A;
  bool operator==(const Query&) const = default;
};

// "SRV _sip._udp.example.com".
std::string to_string(const Query& query);

struct NaptrRecord {
  Duration ttl;
  uint16_t order = 0;
  uint16_t preference = 0;
  std::string flags;
  std::string services;
  std::string replacement;
};

struct SrvRecord {
  Duration ttl;
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
};

struct AddressRecord {
  Duration ttl;
  IpAddress ip;
};

using DnsRecord = std::variant<NaptrRecord, SrvRecord, AddressRecord>;

// What the host answers to a query.
struct DnsAnswer {
  enum class Kind : uint8_t { Records, Nothing, ResolverFailed };
  Kind kind = Kind::Nothing;
  std::vector<DnsRecord> records;  // Records only

  static DnsAnswer of(std::vector<DnsRecord> records) { return {Kind::Records, std::move(records)}; }
  static DnsAnswer nothing() { return {Kind::Nothing, {}}; }
  static DnsAnswer resolver_failed() { return {Kind::ResolverFailed, {}}; }
};

enum class LocateFailure : uint8_t { NotFound = 0, Unanswered = 1, Unsupported = 2 };

// "not found", "unanswered", "unsupported".
std::string to_string(LocateFailure failure);

// Where the server is: the addresses in the order to try them.
struct LocatedTargets {
  std::vector<SocketAddress> addresses;
  std::optional<Duration> ttl;  // none when no DNS record was used
  bool operator==(const LocatedTargets&) const = default;
};

class Locator {
 public:
  // Starts locating `server_uri` (a sip or sips URI) reached over
  // `transport`; `ipv6` says whether that transport's local address is IPv6
  // (AAAA questions, IPv6 addresses only). `seed` drives the SRV weight
  // choice. A numeric host, or a URI that cannot be used, has its result at
  // once.
  static Locator create(std::string_view server_uri, Transport transport, bool ipv6, bool naptr_wanted,
                        uint64_t seed);

  // The oldest question not yet taken.
  std::optional<Query> next_query();

  // Whether the result is final (targets or failure).
  bool done() const { return !std::holds_alternative<std::monostate>(result_); }
  const LocatedTargets* targets() const { return std::get_if<LocatedTargets>(&result_); }
  std::optional<LocateFailure> failure() const {
    if (auto* f = std::get_if<LocateFailure>(&result_)) return *f;
    return std::nullopt;
  }

  Transport transport() const { return transport_; }

 private:
  friend bool locate_server(Locator& locator, const Query& query, const DnsAnswer& answer);

  enum class Phase : uint8_t { Idle, Naptr, Srv, Address };

  struct Target {
    std::string name;
    uint16_t port = 0;
  };

  struct AddressTarget {
    enum class State : uint8_t { Waiting, Found, Failed };
    std::string name;
    uint16_t port = 0;
    State state = State::Waiting;
    std::vector<IpAddress> addresses;  // Found, in answer order
    bool resolver_failure = false;     // Failed
  };

  Locator(Transport transport, bool ipv6, uint64_t seed) : transport_(transport), ipv6_(ipv6), rng_(seed | 1) {}

  bool on_naptr(const DnsAnswer& answer);
  bool on_srv(const DnsAnswer& answer);
  bool on_address(const Query& query, const DnsAnswer& answer);
  void srv_step(std::deque<std::string> names);
  void address_step(const std::vector<Target>& targets);
  void order_srv(std::vector<SrvRecord>& records, std::vector<Target>& out);
  uint64_t next_random();
  void lower_ttl(Duration ttl);
  void fail(LocateFailure failure);
  bool right_family(const IpAddress& ip) const { return ipv6_ ? ip.is_v6() : ip.is_v4(); }

  Transport transport_;
  bool ipv6_;
  std::string host_;
  std::deque<Query> queries_;
  Phase phase_ = Phase::Idle;
  std::deque<std::string> srv_names_;
  std::vector<AddressTarget> address_targets_;
  bool resolver_failed_ = false;
  std::optional<Duration> ttl_;
  uint64_t rng_;
  std::variant<std::monostate, LocatedTargets, LocateFailure> result_;
};

// Applies the host's answer to `query`. True when it belonged to the step in
// progress; false when it was dropped (the locator is then unchanged).
bool locate_server(Locator& locator, const Query& query, const DnsAnswer& answer);

}  // namespace tovrek::core
