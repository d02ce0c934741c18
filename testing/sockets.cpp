#include "testing/sockets.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tovrek::testing {
namespace {

int bound_socket(int type, uint16_t port, const IpAddress& ip = IpAddress::v4({127, 0, 0, 1})) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = to_sockaddr(SocketAddress(ip, port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Lines of /proc/PID/net/{udp,tcp}[6]: "sl local rem st queues timer
// retransmits uid timeout inode ...", local as HEXADDR:HEXPORT, st 0A for a
// listening TCP socket. True when one bound to `port` has an inode of `owned`.
bool table_has(const std::string& path, uint16_t port, bool listening, const std::set<std::string>& owned) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if ((!listening || state == "0A") && owned.contains(inode)) return true;
  }
  return false;
}

// The inodes of the sockets process `pid` and its children hold: the
// network namespace's table lists every program's sockets, and a port
// another program took is no sign that the peer is ready.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::vector<std::string> pids = {std::to_string(pid)};
  std::ifstream children("/proc/" + pids[0] + "/task/" + pids[0] + "/children");
  for (std::string child; children >> child;) pids.push_back(child);
  for (const std::string& p : pids) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + p + "/fd", ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && target.starts_with("socket:[") && target.ends_with("]"))
        inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// The kernel hands out the ports of its ephemeral range to every bind to
// port 0 and every outgoing connection, so one picked there can be taken by
// another test's socket before the peer binds it. Ports for peers come from
// below that range instead: from a start that differs between processes,
// one after another, so a process never picks the same one twice. 0 (the
// kernel's choice) where the range leaves too little below it.
uint16_t unassigned_port() {
  constexpr unsigned kLowest = 10000;
  static const unsigned first_ephemeral = [] {
    unsigned first = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first;
    return first;
  }();
  if (first_ephemeral < kLowest + 1000) return 0;
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 2654435761u};
  return static_cast<uint16_t>(kLowest + next.fetch_add(1) % (first_ephemeral - kLowest));
}

}  // namespace

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

int loopback_udp_socket() { return bound_socket(SOCK_DGRAM, 0); }

SocketAddress loopback(uint16_t port) { return SocketAddress(IpAddress::v4({127, 0, 0, 1}), port); }

sockaddr_in to_sockaddr(const SocketAddress& s) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  auto o = s.ip().v4_octets();
  std::memcpy(&a.sin_addr.s_addr, o.data(), 4);
  a.sin_port = htons(s.port());
  return a;
}

SocketAddress from_sockaddr(const sockaddr_in& a) {
  std::array<uint8_t, 4> ip;
  std::memcpy(ip.data(), &a.sin_addr.s_addr, 4);
  return SocketAddress(IpAddress::v4(ip), ntohs(a.sin_port));
}

uint16_t free_port(bool both) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t candidate = unassigned_port();
    int udp = bound_socket(SOCK_DGRAM, candidate);
    if (udp < 0) continue;
    uint16_t port = local_port(udp);
    int tcp = both ? bound_socket(SOCK_STREAM, port) : -1;
    ::close(udp);
    if (!both) return port;
    if (tcp >= 0) {
      ::close(tcp);
      return port;
    }
  }
  return 0;
}

bool port_taken(uint16_t port, bool both) {
  int udp = bound_socket(SOCK_DGRAM, port);
  if (udp < 0) return true;
  ::close(udp);
  if (!both) return false;
  int tcp = bound_socket(SOCK_STREAM, port);
  if (tcp < 0) return true;
  ::close(tcp);
  return false;
}

bool port_bound(pid_t pid, Protocol protocol, uint16_t port) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/net/";
  const char* table = protocol == Protocol::Udp ? "udp" : "tcp";
  const bool listening = protocol == Protocol::Tcp;
  const std::set<std::string> owned = socket_inodes(pid);
  return table_has(dir + table, port, listening, owned) || table_has(dir + table + "6", port, listening, owned);
}

UdpSocket::UdpSocket() {
  fd_ = bound_socket(SOCK_DGRAM, 0);
  if (fd_ >= 0) port_ = local_port(fd_);
}

UdpSocket::UdpSocket(const IpAddress& at) : ip_(at) {
  fd_ = bound_socket(SOCK_DGRAM, 0, at);
  if (fd_ >= 0) port_ = local_port(fd_);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::send_to(const SocketAddress& to, ByteSpan data) {
  sockaddr_in a = to_sockaddr(to);
  (void)::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

bool UdpSocket::connect(const SocketAddress& to) {
  sockaddr_in a = to_sockaddr(to);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void UdpSocket::send(ByteSpan data) { (void)::send(fd_, data.data(), data.size(), 0); }

std::optional<UdpSocket::Datagram> UdpSocket::receive(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  std::vector<uint8_t> buf(65536);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return std::nullopt;
  return Datagram{Bytes(buf.begin(), buf.begin() + n), from_sockaddr(a)};
}

int connect_tcp(const SocketAddress& to) {
  sockaddr_in a = to_sockaddr(to);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace tovrek::testing
