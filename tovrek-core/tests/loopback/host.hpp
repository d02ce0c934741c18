#pragma once
// Test host: drives an endpoint over a real UDP socket on 127.0.0.1, the way
// an application does: a poll loop that hands received datagrams to the
// receive entry, runs the timer pass with the current time and sends what
// the endpoint queued.
#include <chrono>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core::testing {

class LoopbackHost {
 public:
  // Binds a UDP socket on 127.0.0.1 at a free port and the endpoint's
  // transport 1 to it.
  explicit LoopbackHost(Endpoint& endpoint);
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  SocketAddress local() const { return local_; }
  Instant now() const;
  // Runs the loop until `done` holds (checked after every step) or `limit`
  // passes; true when `done` held. Every event is kept in events().
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  const std::vector<EndpointEvent>& events() const { return events_; }
  // Every datagram sent, in order.
  const std::vector<Bytes>& sent() const { return sent_; }
  // The instant each entry of sent() left.
  const std::vector<Instant>& sent_at() const { return sent_at_; }
  std::string_view sent_text(size_t i) const { return as_text(ByteSpan(sent_[i])); }
  // Indexes in sent() of the messages whose text starts with `prefix`.
  std::vector<size_t> sent_with(std::string_view prefix) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < sent_.size(); ++i)
      if (sent_text(i).starts_with(prefix)) out.push_back(i);
    return out;
  }
  // Listens for TCP on 127.0.0.1 at a free port: every accepted connection
  // becomes a connected transport of its own (ids from 2 on), its bytes go
  // to the endpoint as stream bytes and what the endpoint queues for it is
  // written to it. Gives the listening address.
  SocketAddress listen_tcp();

 private:
  void flush();

  Endpoint& endpoint_;
  int fd_ = -1;
  SocketAddress local_;
  std::chrono::steady_clock::time_point start_;
  std::vector<EndpointEvent> events_;
  std::vector<Bytes> sent_;
  std::vector<Instant> sent_at_;
  int listen_fd_ = -1;
  SocketAddress tcp_local_;
  std::map<TransportId, int> streams_;
  TransportId next_stream_ = 2;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t free_udp_port();

}  // namespace tovrek::core::testing
