#pragma once
// Network namespaces joined by veth pairs on the documentation ranges
// 192.0.2.0/24 and 198.51.100.0/24, for tests whose agents must use real,
// non-loopback host addresses. Everything made is removed on destruction.
// Where namespaces cannot be made (no privilege, no `ip`), `error` says why
// and the tests skip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/sockets.hpp"
#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"

namespace tovrek::nat::test {

// Runs a program found on PATH with its output discarded; its exit status.
inline int run_quiet(std::vector<std::string> args) {
  return tovrek::testing::run(std::move(args), std::chrono::seconds(60), {.dir = {}, .discard_output = true}).status;
}

// A set of namespaces, named uniquely for this process, and the links
// between them.
class NetLab {
 public:
  NetLab() : tag_("tvk" + std::to_string(::getpid() % 100000) + "n" + std::to_string(counter()++)) {
    if (::geteuid() != 0) {
      error_ = "network namespaces need root";
    } else if (run_quiet({"ip", "-V"}) != 0) {
      error_ = "the ip program is not available";
    }
  }
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;
  ~NetLab() {
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) run_quiet({"ip", "netns", "del", *it});
  }

  // The error that stops the lab, empty while all is well.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  // Makes a namespace; its name (to pass to `link` and `udp_socket`).
  std::string add_namespace(const std::string& suffix) {
    std::string name = tag_ + suffix;
    if (!ok()) return name;
    if (run_quiet({"ip", "netns", "add", name}) != 0) {
      error_ = "cannot create network namespace " + name;
      return name;
    }
    namespaces_.push_back(name);
    run_quiet({"ip", "-n", name, "link", "set", "lo", "up"});
    return name;
  }

  // Joins two namespaces with a veth pair carrying the given prefixes
  // ("192.0.2.1/24" and "192.0.2.2/24").
  void link(const std::string& a, const std::string& a_prefix, const std::string& b, const std::string& b_prefix) {
    if (!ok()) return;
    std::string ia = "v" + std::to_string(links_) + "a" + tag_.substr(3);
    std::string ib = "v" + std::to_string(links_) + "b" + tag_.substr(3);
    ++links_;
    ia = ia.substr(0, 15);
    ib = ib.substr(0, 15);
    bool done = run_quiet({"ip", "link", "add", ia, "netns", a, "type", "veth", "peer", "name", ib, "netns", b}) == 0 &&
                run_quiet({"ip", "-n", a, "addr", "add", a_prefix, "dev", ia}) == 0 &&
                run_quiet({"ip", "-n", b, "addr", "add", b_prefix, "dev", ib}) == 0 &&
                run_quiet({"ip", "-n", a, "link", "set", ia, "up"}) == 0 &&
                run_quiet({"ip", "-n", b, "link", "set", ib, "up"}) == 0;
    if (!done) error_ = "cannot link namespaces " + a + " and " + b;
  }

  // One more address on a device of `ns` ("lo" gives an address that only
  // the namespace itself can reach).
  void address(const std::string& ns, const std::string& prefix, const std::string& device) {
    if (!ok()) return;
    if (run_quiet({"ip", "-n", ns, "addr", "add", prefix, "dev", device}) != 0) error_ = "cannot add an address in " + ns;
  }

  // A route in namespace `ns` to `prefix` through `via`.
  void route(const std::string& ns, const std::string& prefix, const std::string& via) {
    if (!ok()) return;
    if (run_quiet({"ip", "-n", ns, "route", "add", prefix, "via", via}) != 0) error_ = "cannot add a route in " + ns;
  }

  // Lets `ns` forward between its links (a router) or not (a wall).
  void forwarding(const std::string& ns, bool on) {
    if (!ok()) return;
    if (run_quiet({"ip", "netns", "exec", ns, "sysctl", "-qw", std::string("net.ipv4.ip_forward=") + (on ? "1" : "0")}) !=
        0)
      error_ = "cannot set forwarding in " + ns;
  }

  // A non-blocking UDP socket bound to `bind_to` inside namespace `ns`, or -1.
  static int udp_socket(const std::string& ns, const SocketAddress& bind_to) {
    int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a = to_sockaddr(bind_to);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
      }
      ::setns(self, CLONE_NEWNET);
    }
    if (self >= 0) ::close(self);
    if (target >= 0) ::close(target);
    return fd;
  }

  static sockaddr_in to_sockaddr(const SocketAddress& s) { return tovrek::testing::to_sockaddr(s); }
  static SocketAddress from_sockaddr(const sockaddr_in& a) { return tovrek::testing::from_sockaddr(a); }
  static SocketAddress local_address(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return from_sockaddr(a);
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string tag_;
  std::string error_;
  std::vector<std::string> namespaces_;
  int links_ = 0;
};

// A UDP socket owned by a test.
struct UdpSocket {
  int fd = -1;
  UdpSocket() = default;
  explicit UdpSocket(int f) : fd(f) {}
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  UdpSocket(UdpSocket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
  }
  SocketAddress address() const { return NetLab::local_address(fd); }
  void send_to(ByteSpan bytes, const SocketAddress& to) const {
    sockaddr_in a = NetLab::to_sockaddr(to);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram when one is waiting (waits up to `wait_ms`).
  std::optional<std::pair<Bytes, SocketAddress>> receive(int wait_ms = 0) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    Bytes buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::make_pair(std::move(buf), NetLab::from_sockaddr(from));
  }
};

}  // namespace tovrek::nat::test
