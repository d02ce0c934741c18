#pragma once
// A child process (an openssl peer) with its output read under deadlines and
// killed on every path, and a loopback UDP socket: the small relay between an
// endpoint, which owns no socket, and a peer that speaks over UDP.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"

namespace tovrek::dtls::testing {

using Clock = std::chrono::steady_clock;

class PeerProcess {
 public:
  // Runs program with args in dir; stdin stays open until the process is killed.
  PeerProcess(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
    int in[2], out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& output() const { return output_; }

  // Reads what the process wrote, waiting at most timeout.
  void pump(std::chrono::milliseconds timeout) {
    if (stdout_ < 0) return;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(stdout_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
  }

  // The rest of the line after marker, once the whole line has arrived.
  std::optional<std::string> line_after(const std::string& marker) const {
    auto at = output_.find(marker);
    if (at == std::string::npos) return std::nullopt;
    auto end = output_.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    std::string v = output_.substr(at + marker.size(), end - at - marker.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
  }

  std::optional<std::string> wait_for_line(const std::string& marker, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (true) {
      if (auto v = line_after(marker)) return v;
      if (Clock::now() >= until) return std::nullopt;
      pump(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string output_;
};

class UdpSocket {
 public:
  UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  uint16_t port() const { return port_; }

  void send_to(const SocketAddress& to, ByteSpan data) {
    sockaddr_in a = to_sockaddr(to);
    (void)::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  struct Datagram {
    Bytes data;
    SocketAddress from;
  };
  std::optional<Datagram> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    uint8_t buf[65536];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return std::nullopt;
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &a.sin_addr.s_addr, 4);
    return Datagram{Bytes(buf, buf + n), SocketAddress(IpAddress::v4(ip), ntohs(a.sin_port))};
  }

  static SocketAddress loopback(uint16_t port) { return SocketAddress(IpAddress::v4({127, 0, 0, 1}), port); }

 private:
  static sockaddr_in to_sockaddr(const SocketAddress& s) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    auto o = s.ip().v4_octets();
    std::memcpy(&a.sin_addr.s_addr, o.data(), 4);
    a.sin_port = htons(s.port());
    return a;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tovrek::dtls::testing
