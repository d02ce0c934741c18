#include "testing/loopback/host.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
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
  for (auto& [id, ssl] : tls_) SSL_free(ssl);
  for (auto& [id, fd] : streams_) ::close(fd);
  if (tls_client_ != nullptr) SSL_CTX_free(tls_client_);
}

void LoopbackHost::trust_tls(const std::string& certificate_file) {
  if (tls_client_ == nullptr) tls_client_ = SSL_CTX_new(TLS_client_method());
  if (tls_client_ == nullptr || SSL_CTX_load_verify_locations(tls_client_, certificate_file.c_str(), nullptr) != 1)
    throw std::runtime_error("cannot take the certificate " + certificate_file);
  SSL_CTX_set_verify(tls_client_, SSL_VERIFY_PEER, nullptr);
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
    if (auto tls = tls_.find(m->transport); tls != tls_.end()) {
      write_tls(tls->second, streams_.at(m->transport), b);
    } else if (auto stream = streams_.find(m->transport); stream != streams_.end()) {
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
  SSL* ssl = nullptr;
  if (kind == core::Transport::Tls || kind == core::Transport::Wss) {
    if (tls_client_ == nullptr) throw std::runtime_error("a TLS connection needs trust_tls first");
    ssl = SSL_new(tls_client_);
    if (ssl == nullptr || SSL_set_fd(ssl, c) != 1 || SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      ::close(c);
      return std::nullopt;
    }
    // Records that carry no data (a TLS 1.3 session ticket) make the socket
    // readable: a read of them must not wait for data that is not coming.
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
  }
  sockaddr_in own{};
  socklen_t len = sizeof own;
  ::getsockname(c, reinterpret_cast<sockaddr*>(&own), &len);
  TransportId id = next_stream_++;
  streams_[id] = c;
  if (ssl != nullptr) tls_[id] = ssl;
  (void)driver_.receive(core::transport_input::Bound{from_sockaddr(own), to, id, kind}, now());
  return id;
}

void LoopbackHost::read_stream(TransportId id, int fd, std::vector<uint8_t>& buf) {
  auto tls = tls_.find(id);
  SSL* ssl = tls == tls_.end() ? nullptr : tls->second;
  // TLS may hold more records than one read takes, which poll never shows.
  do {
    const ssize_t n = ssl != nullptr ? SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))
                                     : ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0 && ssl != nullptr) {
      const int error = SSL_get_error(ssl, static_cast<int>(n));
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    }
    if (n <= 0) {
      close_stream(id);
      if (!muted_.contains(id)) (void)driver_.receive(core::transport_input::StreamClosed{id}, now());
      return;
    }
    if (muted_.contains(id)) continue;
    const ByteSpan bytes(buf.data(), static_cast<size_t>(n));
    const size_t step = split_ ? 1 : bytes.size();
    for (size_t at = 0; at < bytes.size(); at += step)
      (void)driver_.receive(core::transport_input::StreamBytes{bytes.subspan(at, step), id}, now());
  } while (ssl != nullptr && SSL_pending(ssl) > 0);
}

void LoopbackHost::write_tls(ssl_st* ssl, int fd, ByteSpan bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const int put = SSL_write(ssl, bytes.data() + at, static_cast<int>(bytes.size() - at));
    if (put > 0) {
      at += static_cast<size_t>(put);
      continue;
    }
    const int error = SSL_get_error(ssl, put);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return;
    pollfd ready{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    (void)::poll(&ready, 1, 100);
  }
}

void LoopbackHost::close_stream(TransportId id) {
  if (auto tls = tls_.find(id); tls != tls_.end()) {
    SSL_free(tls->second);
    tls_.erase(tls);
  }
  if (auto stream = streams_.find(id); stream != streams_.end()) {
    ::close(stream->second);
    streams_.erase(stream);
  }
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
