#pragma once
// The public addresses of the host's sockets, learnt by STUN Binding requests
// (RFC 8489) to the stack's listed servers and kept open by a refresh every
// 25 s. A server that fails is skipped for 30 s, doubling up to 600 s, while
// the other servers of its family take over. No socket, no clock: datagrams
// to send and what the host must learn wait in queues the stack drains.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-crypto/entropy.hpp"
#include "tovrek-nat/stun/transaction.hpp"

namespace tovrek::engine {

struct StunServerEntry {
  SocketAddress address;
  std::optional<Instant> skip_until;
  Duration backoff;  // of the last skip

  bool skipped(Instant now) const { return skip_until && *skip_until > now; }
};

// `stun_server` first, then the fallbacks in their order, each once.
struct StunServerList {
  std::vector<StunServerEntry> entries;

  void add(const SocketAddress& address);
  bool serves_family(const SocketAddress& address) const;
  StunServerEntry* find(const SocketAddress& address);
};

struct NatEvent {
  struct Mapped {
    SocketAddress socket;
    SocketAddress mapped;
    bool operator==(const Mapped&) const = default;
  };
  struct Moved {
    SocketAddress socket;
    SocketAddress previous;
    SocketAddress mapped;
    bool operator==(const Moved&) const = default;
  };
  struct Unanswered {
    SocketAddress socket;
    bool operator==(const Unanswered&) const = default;
  };
  struct ServerChanged {
    SocketAddress previous;
    SocketAddress server;
    bool operator==(const ServerChanged&) const = default;
  };
  struct AllServersFailed {
    SocketAddress server;
    bool operator==(const AllServersFailed&) const = default;
  };
  std::variant<Mapped, Moved, Unanswered, ServerChanged, AllServersFailed> value;
  bool operator==(const NatEvent&) const = default;
};

// One datagram for the host to send from `socket`.
struct OutgoingStun {
  Bytes bytes;
  SocketAddress socket;
  SocketAddress server;
};

struct MappingRecord {
  nat::StunTransaction transaction;
  std::optional<Instant> refresh_at;
  std::optional<SocketAddress> mapped;
  std::optional<SocketAddress> server;
  bool media = false;
  bool in_flight = false;
  bool reported = false;
  // A refresh fell due with no listed server of the socket's family; the next
  // change of the list starts it again.
  bool awaiting_server = false;
};

// What the host asks about a socket.
struct MappingState {
  enum class Kind : uint8_t { None, Pending, Unanswered, Mapped };
  Kind kind = Kind::None;
  SocketAddress mapped;  // Mapped
  bool operator==(const MappingState&) const = default;
};

class NatMappings {
 public:
  static constexpr size_t kMaxEvents = 256;
  static constexpr Duration kRefreshInterval = Duration::from_secs(25);

  NatMappings(const SocketAddress& first_server, crypto::Entropy& engine_generator);

  StunServerList servers;

  void map(const SocketAddress& socket, bool media, Instant now);
  void refresh(const SocketAddress& socket, Instant now);
  void remove(const SocketAddress& socket);
  // Whether the datagram was an answer for one of the sockets asked about.
  bool receive(const SocketAddress& local, const SocketAddress& from, ByteSpan bytes, Instant now);
  void poll(Instant now);
  std::optional<Instant> next_deadline() const;
  // A new server list (first, then fallbacks); refreshes that waited for a
  // server of their family fall due at once.
  void set_servers(const std::vector<SocketAddress>& list, Instant now);
  // The host's new list: every mapping asks again at once, by a fresh choice
  // among the servers of its family; one whose family lost every server
  // stops, reported unanswered when it never had an answer. The all-failed
  // reports may come again.
  void replace_servers(const std::vector<SocketAddress>& list, Instant now);

  MappingState state(const SocketAddress& socket) const;
  std::optional<SocketAddress> mapped_address(const SocketAddress& socket) const;
  const std::map<SocketAddress, MappingRecord>& mappings() const { return mappings_; }
  std::optional<SocketAddress> current_server(IpAddress::Family family) const {
    return family == IpAddress::Family::V4 ? current_v4_ : current_v6_;
  }

  std::optional<OutgoingStun> pop_outgoing();
  std::optional<NatEvent> pop_event();
  // Keeps the newest 256.
  void push_event(NatEvent event);

 private:
  struct Outcome {
    enum class Kind : uint8_t { Nothing, Send, Mapped, Failed };
    Kind kind = Kind::Nothing;
    SocketAddress mapped;
  };

  void probe(const SocketAddress& socket, Instant now, bool reselect);
  void start_probe(const SocketAddress& socket, const SocketAddress& server, Instant now);
  void on_probe_outcome(const SocketAddress& socket, Outcome outcome, Instant now);
  void set_current_server(IpAddress::Family family, const SocketAddress& server);
  void report(const SocketAddress& socket, const Outcome& outcome, Instant now);
  std::optional<SocketAddress>& current(IpAddress::Family family) {
    return family == IpAddress::Family::V4 ? current_v4_ : current_v6_;
  }
  bool& all_failed(IpAddress::Family family) {
    return family == IpAddress::Family::V4 ? all_failed_v4_ : all_failed_v6_;
  }

  std::deque<OutgoingStun> outgoing_;
  std::deque<NatEvent> events_;
  std::optional<SocketAddress> current_v4_;
  std::optional<SocketAddress> current_v6_;
  crypto::Entropy generator_;
  std::map<SocketAddress, MappingRecord> mappings_;
  bool all_failed_v4_ = false;
  bool all_failed_v6_ = false;
};

// The mapped sockets a server refresh re-probes, in map order: the one at
// `socket`, and those whose probe is in flight to `server`.
std::vector<SocketAddress> mapped_sockets_matching(const std::map<SocketAddress, MappingRecord>& mappings,
                                                   const SocketAddress& socket, const SocketAddress& server);

}  // namespace tovrek::engine
