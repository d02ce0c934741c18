/*
 * Runs an agent on real loopback sockets in one thread. Each pass of run_until fires timers,
 * drives the agent, sends what it queued and collects its events, tests the caller's condition,
 * then polls the sockets and passes on what arrived. What the agent queues in reply goes out in
 * the next pass. A map from transport id to descriptor ties accepted connections to the agent:
 * accepting adds to it, sending looks in it and a close removes from it.
 */
#include "agent_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tovrek::ua::testing {
namespace {

namespace in = core::transport_input;

// The octets are already in network order, so they are copied as they are; only the port needs
// converting.
sockaddr_in to_sockaddr(const SocketAddress& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port());
  auto octets = a.ip().v4_octets();
  std::copy(octets.begin(), octets.end(), reinterpret_cast<uint8_t*>(&s.sin_addr));
  return s;
}

SocketAddress from_sockaddr(const sockaddr_in& s) {
  std::array<uint8_t, 4> octets{};
  std::copy_n(reinterpret_cast<const uint8_t*>(&s.sin_addr), 4, octets.begin());
  return SocketAddress(IpAddress::v4(octets), ntohs(s.sin_port));
}

// The zero port left in the address lets the kernel pick a free one, and getsockname reads back
// which.
int bound_socket(int type, SocketAddress& local) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot bind 127.0.0.1");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  local = from_sockaddr(a);
  return fd;
}

}  // namespace

AgentHost::AgentHost(Agent& agent) : agent_(agent), start_(std::chrono::steady_clock::now()) {
  fd_ = bound_socket(SOCK_DGRAM, local_);
  if (!agent_.receive(in::Bound{local_, std::nullopt, 1, core::Transport::Udp}, now()))
    throw std::runtime_error("the agent refused the transport");
  flush();
}

AgentHost::~AgentHost() {
  if (fd_ >= 0) close(fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  for (auto& [id, fd] : streams_) close(fd);
}

SocketAddress AgentHost::listen_tcp() {
  listen_fd_ = bound_socket(SOCK_STREAM, tcp_local_);
  if (listen(listen_fd_, 4) != 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  return tcp_local_;
}

// Agent time starts at 1000 ms rather than zero: 250 ms after construction it reads 1250 ms.
Instant AgentHost::now() const {
  auto since = std::chrono::steady_clock::now() - start_;
  return Instant::from_millis(1000) +
         Duration::from_nanos(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
}

void AgentHost::flush() {
  while (auto m = agent_.endpoint().poll_transmit()) {
    ByteSpan b = m->view();
    // The transport id picks the socket. MSG_NOSIGNAL makes a write to a closed connection return
    // an error instead of raising SIGPIPE, which would end the test process.
    if (auto stream = streams_.find(m->transport); stream != streams_.end()) {
      (void)::send(stream->second, b.data(), b.size(), MSG_NOSIGNAL);
    } else {
      sockaddr_in to = to_sockaddr(m->destination);
      sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  while (auto e = agent_.pop_event()) events_.push_back(std::move(*e));
}

void AgentHost::feed(core::TransportId id, ByteSpan bytes) {
  if (!split_) {
    (void)agent_.receive(in::StreamBytes{bytes, id}, now());
    return;
  }
  for (size_t i = 0; i < bytes.size(); ++i) (void)agent_.receive(in::StreamBytes{bytes.subspan(i, 1), id}, now());
}

bool AgentHost::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Larger than the 65535 bytes a UDP datagram can reach, so none is cut short.
  std::vector<uint8_t> buf(70000);
  for (;;) {
    agent_.endpoint().process_timers(now());
    agent_.drive(now());
    flush();
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // At most 20 ms pass before the condition is looked at again, and a nearer endpoint deadline
    // shortens that: with 500 ms left and a timer due in 7, the wait is 7.
    int wait = static_cast<int>(std::min<int64_t>(left.count(), 20));
    if (auto deadline = agent_.endpoint().next_deadline())
      wait = std::min<int>(wait, static_cast<int>((*deadline - now()).as_millis()));
    // Slots 0 and 1 are fixed, so streams start at 2 and pair with ids[i - 2]. Before listen_tcp
    // the second descriptor is -1, which poll ignores.
    std::vector<pollfd> fds{{fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<core::TransportId> ids;
    for (auto& [id, fd] : streams_) {
      fds.push_back({fd, POLLIN, 0});
      ids.push_back(id);
    }
    // A negative timeout would make poll block without limit, hence the floor of zero.
    if (poll(fds.data(), fds.size(), std::max(wait, 0)) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        (void)agent_.receive(in::Datagram{from_sockaddr(from), local_, ByteSpan(buf.data(), static_cast<size_t>(n)), 1},
                             now());
    }
    if (listen_fd_ >= 0 && (fds[1].revents & POLLIN)) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int c = accept(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len);
      if (c >= 0) {
        core::TransportId id = next_stream_++;
        streams_[id] = c;
        (void)agent_.receive(in::Bound{tcp_local_, from_sockaddr(from), id, core::Transport::Tcp}, now());
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      core::TransportId id = ids[i - 2];
      ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
      // Zero bytes mean the peer closed; an error is handled the same way.
      if (n > 0) {
        feed(id, ByteSpan(buf.data(), static_cast<size_t>(n)));
      } else {
        close(fds[i].fd);
        streams_.erase(id);
        (void)agent_.receive(in::StreamClosed{id}, now());
      }
    }
  }
}

}  // namespace tovrek::ua::testing
