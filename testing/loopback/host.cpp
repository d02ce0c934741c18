#include "testing/loopback/host.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "testing/sockets.hpp"

namespace tovrek::testing {
namespace {

int bound(int type, SocketAddress& local) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in a = to_sockaddr(loopback(0));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  local = from_sockaddr(a);
  return fd;
}

}  // namespace

LoopbackHost::LoopbackHost(Driver& driver) : driver_(driver), start_(std::chrono::steady_clock::now()) {
  fd_ = bound(SOCK_DGRAM, local_);
  if (!driver_.receive(core::transport_input::Bound{local_, std::nullopt, 1, core::Transport::Udp}, now())) {
    ::close(fd_);
    throw std::runtime_error("the engine refused the transport");
  }
}

LoopbackHost::~LoopbackHost() {
  if (fd_ >= 0) ::close(fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (auto& [id, fd] : streams_) ::close(fd);
}

SocketAddress LoopbackHost::listen_tcp() {
  listen_fd_ = bound(SOCK_STREAM, tcp_local_);
  if (::listen(listen_fd_, 4) != 0) throw std::runtime_error("cannot listen on TCP 127.0.0.1");
  return tcp_local_;
}

Instant LoopbackHost::now() const {
  auto since = std::chrono::steady_clock::now() - start_;
  return Instant::from_millis(1000) + skipped_ +
         Duration::from_nanos(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
}

std::vector<size_t> LoopbackHost::sent_with(std::string_view prefix) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < sent_.size(); ++i)
    if (sent_text(i).starts_with(prefix)) out.push_back(i);
  return out;
}

void LoopbackHost::flush() {
  while (auto m = driver_.poll_transmit()) {
    ByteSpan b = m->view();
    if (auto stream = streams_.find(m->transport); stream != streams_.end()) {
      (void)::send(stream->second, b.data(), b.size(), MSG_NOSIGNAL);
    } else {
      sockaddr_in to = to_sockaddr(m->destination);
      (void)::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    sent_.emplace_back(b.begin(), b.end());
    sent_at_.push_back(now());
  }
  driver_.poll_events();
}

void LoopbackHost::accept_stream() {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int c = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
  if (c < 0) return;
  TransportId id = next_stream_++;
  streams_[id] = c;
  (void)driver_.receive(core::transport_input::Bound{tcp_local_, from_sockaddr(from), id, core::Transport::Tcp}, now());
}

std::optional<TransportId> LoopbackHost::connect_stream(const SocketAddress& to, core::Transport kind) {
  int c = connect_tcp(to);
  if (c < 0) return std::nullopt;
  sockaddr_in own{};
  socklen_t len = sizeof own;
  ::getsockname(c, reinterpret_cast<sockaddr*>(&own), &len);
  TransportId id = next_stream_++;
  streams_[id] = c;
  (void)driver_.receive(core::transport_input::Bound{from_sockaddr(own), to, id, kind}, now());
  return id;
}

void LoopbackHost::read_stream(TransportId id, int fd, std::vector<uint8_t>& buf) {
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n > 0) {
    const ByteSpan bytes(buf.data(), static_cast<size_t>(n));
    const size_t step = split_ ? 1 : bytes.size();
    for (size_t at = 0; at < bytes.size(); at += step)
      (void)driver_.receive(core::transport_input::StreamBytes{bytes.subspan(at, step), id}, now());
    return;
  }
  ::close(fd);
  streams_.erase(id);
  (void)driver_.receive(core::transport_input::StreamClosed{id}, now());
}

bool LoopbackHost::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    driver_.tick(now());
    flush();
    if (done()) return true;
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return false;
    // Blocks until a socket is readable, the engine's next deadline or
    // 20 ms, whichever is first: `done` may hold on the clock alone.
    int wait = static_cast<int>(std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 20));
    if (auto deadline = driver_.next_deadline()) {
      Duration d = *deadline - now();
      wait = std::min<int>(wait, static_cast<int>(d.as_millis()));
    }
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    const size_t first_stream = fds.size();
    std::vector<std::pair<TransportId, int>> streams(streams_.begin(), streams_.end());
    for (auto& [id, fd] : streams) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), std::max(wait, 0)) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        (void)driver_.receive(
            core::transport_input::Datagram{from_sockaddr(from), local_, ByteSpan(buf.data(), static_cast<size_t>(n)), 1},
            now());
    }
    if (listen_fd_ >= 0 && (fds[1].revents & POLLIN)) accept_stream();
    for (size_t i = first_stream; i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_stream(streams[i - first_stream].first, fds[i].fd, buf);
  }
}

}  // namespace tovrek::testing
