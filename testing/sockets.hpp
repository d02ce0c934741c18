#pragma once
// Loopback sockets for tests that speak to a peer themselves, free ports for
// the peers' generated configurations, and the readiness check that a peer's
// port is bound (read from the kernel's socket table of the peer's own
// network namespace, so that it holds inside `ip netns exec` too).
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "testing/deadline.hpp"
#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"

namespace tovrek::testing {

enum class Protocol { Udp, Tcp };

SocketAddress loopback(uint16_t port);
sockaddr_in to_sockaddr(const SocketAddress& address);
SocketAddress from_sockaddr(const sockaddr_in& address);

// A port on 127.0.0.1 that was free a moment ago, for UDP (and for TCP too
// when `both`), from outside the kernel's ephemeral range, so no socket bound
// to port 0 and no outgoing connection takes it before the peer binds it.
uint16_t free_port(bool both = false);
inline uint16_t free_udp_port() { return free_port(false); }

// Whether another socket holds `port` on 127.0.0.1 now, for UDP (or for
// TCP too when `both`): why a peer could not bind it.
bool port_taken(uint16_t port, bool both = false);

// Whether process `pid` (or a child of it) holds a socket bound to `port`
// (for TCP: listening on it), as the kernel's table of its network
// namespace shows it. Another program's socket on that port does not count.
bool port_bound(pid_t pid, Protocol protocol, uint16_t port);

// A descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
};

// A UDP socket bound at 127.0.0.1 on a port of the system's choosing, for
// the caller to own; -1 when none could be made.
int loopback_udp_socket();
// The local port a socket is bound to.
uint16_t local_port(int fd);

// A UDP socket bound at 127.0.0.1 on a port of the system's choosing.
class UdpSocket {
 public:
  UdpSocket();
  // Bound at `at` instead (a local address that is not loopback).
  explicit UdpSocket(const IpAddress& at);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  SocketAddress local() const { return SocketAddress(ip_, port_); }
  // Sends to that address; connect() narrows receive() to it.
  void send_to(const SocketAddress& to, ByteSpan data);
  bool connect(const SocketAddress& to);
  void send(ByteSpan data);

  struct Datagram {
    Bytes data;
    SocketAddress from;
  };
  // The next datagram, waiting at most `wait`.
  std::optional<Datagram> receive(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  IpAddress ip_ = IpAddress::v4({127, 0, 0, 1});
  uint16_t port_ = 0;
};

// A TCP connection to `to` (a peer that is ready); -1 when refused.
int connect_tcp(const SocketAddress& to);

}  // namespace tovrek::testing
