/*
 * Runs an endpoint over real IPv4 loopback sockets in a single thread. Nothing moves outside
 * run_until: each pass runs due timers, flushes what the endpoint queued, tests the caller's
 * condition, then polls and feeds received bytes back in. Output caused by that input therefore
 * leaves on the next pass, before the condition is tested again. Transport 1 is the UDP socket
 * bound at construction, while accepted TCP connections get ids from 2 on in streams_, which is
 * how flush picks the socket for a message.
 */
#include "host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tovrek::core::testing {
namespace {

sockaddr_in to_sockaddr(const SocketAddress& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port());
  auto text = to_string(a.ip());
  inet_pton(AF_INET, text.c_str(), &s.sin_addr);
  return s;
}

SocketAddress from_sockaddr(const sockaddr_in& s) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &s.sin_addr, buf, sizeof buf);
  return *SocketAddress::parse(std::string(buf) + ":" + std::to_string(ntohs(s.sin_port)));
}

// Port 0 lets the kernel choose, so the address is read back with getsockname; `local` then holds
// the real port. The caller owns the returned descriptor.
int bound_udp(uint16_t port, SocketAddress& local) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("no UDP socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind UDP on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  local = from_sockaddr(a);
  return fd;
}

}  // namespace

// The socket is closed before returning so that another process can bind the port; nothing
// reserves it in between.
uint16_t free_udp_port() {
  SocketAddress local;
  int fd = bound_udp(0, local);
  close(fd);
  return local.port();
}

// start_ is set in the initializer list because the body already calls now(), which measures from
// it.
LoopbackHost::LoopbackHost(Endpoint& endpoint) : endpoint_(endpoint), start_(std::chrono::steady_clock::now()) {
  fd_ = bound_udp(0, local_);
  auto bound = endpoint_.receive_message(transport_input::Bound{local_, std::nullopt, 1, Transport::Udp}, now());
  if (!bound) throw std::runtime_error("the endpoint refused the transport");
}

LoopbackHost::~LoopbackHost() {
  if (fd_ >= 0) close(fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  for (auto& [id, fd] : streams_) close(fd);
}

SocketAddress LoopbackHost::listen_tcp() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("no TCP socket");
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure listen_fd_ stays set and the destructor closes it.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 4) != 0)
    throw std::runtime_error("cannot listen on TCP 127.0.0.1");
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  tcp_local_ = from_sockaddr(a);
  return tcp_local_;
}

// A call 250 ms after construction gives 1250 ms. The steady clock keeps timers unaffected by
// changes to the wall clock.
Instant LoopbackHost::now() const {
  auto since = std::chrono::steady_clock::now() - start_;
  // The stack's own clock starts at one second so no instant is zero.
  return Instant::from_millis(1000) +
         Duration::from_nanos(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
}

void LoopbackHost::flush() {
  while (auto m = endpoint_.poll_transmit()) {
    ByteSpan b = m->view();
    // Id 1 is never in streams_, so UDP messages fall through to sendto and their own destination;
    // a stream is already connected and needs none.
    if (auto stream = streams_.find(m->transport); stream != streams_.end()) {
      (void)::send(stream->second, b.data(), b.size(), MSG_NOSIGNAL);
    } else {
      sockaddr_in to = to_sockaddr(m->destination);
      sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Recorded for UDP and TCP alike, whatever the send returned. Both vectors grow together, so
    // an index into sent_ also fits sent_at_.
    sent_.emplace_back(b.begin(), b.end());
    sent_at_.push_back(now());
  }
  while (auto e = endpoint_.poll_event()) events_.push_back(std::move(*e));
}

bool LoopbackHost::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(70000);
  for (;;) {
    endpoint_.process_timers(now());
    flush();
    // Tested before the time limit, so a condition met by the last input still counts as success.
    if (done()) return true;
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return false;
    int wait = static_cast<int>(std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 20));
    // Sleeps no longer than the next timer: with 300 ms left and a deadline 7 ms away, wait goes
    // from 20 to 7.
    if (auto deadline = endpoint_.next_deadline()) {
      Duration d = *deadline - now();
      wait = std::min<int>(wait, static_cast<int>(d.as_millis()));
    }
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    std::vector<TransportId> ids;
    for (auto& [id, fd] : streams_) {
      fds.push_back({fd, POLLIN, 0});
      ids.push_back(id);
    }
    if (poll(fds.data(), fds.size(), std::max(wait, 0)) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        transport_input::Datagram d{from_sockaddr(from), local_, ByteSpan(buf.data(), static_cast<size_t>(n)), 1};
        (void)endpoint_.receive_message(d, now());
      }
    }
    size_t first_stream = 1;
    if (listen_fd_ >= 0) {
      first_stream = 2;
      if (fds[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = accept(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len);
        if (c >= 0) {
          TransportId id = next_stream_++;
          streams_[id] = c;
          (void)endpoint_.receive_message(
              transport_input::Bound{tcp_local_, from_sockaddr(from), id, Transport::Tcp}, now());
        }
      }
    }
    // ids has no entries for the UDP and listening sockets, hence the offset: while listening,
    // fds[3] belongs to ids[1]. A connection accepted in this pass is not in fds yet and is first
    // read in the next one.
    for (size_t i = first_stream; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      TransportId id = ids[i - first_stream];
      ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        (void)endpoint_.receive_message(
            transport_input::StreamBytes{ByteSpan(buf.data(), static_cast<size_t>(n)), id}, now());
      } else {
        // Reached on end of stream (0) and on a read error (negative). The loop walks fds and ids,
        // so erasing from streams_ does not disturb it.
        close(fds[i].fd);
        streams_.erase(id);
        (void)endpoint_.receive_message(transport_input::StreamClosed{id}, now());
      }
    }
  }
}

}  // namespace tovrek::core::testing
