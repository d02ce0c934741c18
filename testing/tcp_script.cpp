/*
 * Plays a TCP server that holds one connection at a time over non-blocking sockets. send() only
 * queues; turn() moves bytes both ways, so nothing flows until the test's loop calls it.
 */
#include "testing/tcp_script.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "testing/sockets.hpp"

namespace tovrek::testing {

TcpScriptServer::TcpScriptServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = to_sockaddr(loopback(0));
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 4) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("cannot listen on TCP 127.0.0.1");
  }
  local_ = loopback(local_port(listen_fd_));
}

TcpScriptServer::~TcpScriptServer() {
  if (fd_ >= 0) ::close(fd_);
  ::close(listen_fd_);
}

bool TcpScriptServer::accept() {
  const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) return false;
  // A new connection starts clean: bytes queued for or read from the previous one are dropped with
  // it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = c;
  queue_.clear();
  received_.clear();
  ended_ = false;
  return true;
}

// What was received, and the ended flag, stay readable until the next accept().
void TcpScriptServer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  queue_.clear();
}

void TcpScriptServer::send(ByteSpan bytes) { queue_.insert(queue_.end(), bytes.begin(), bytes.end()); }

void TcpScriptServer::turn() {
  if (fd_ < 0) return;
  while (!queue_.empty()) {
    const ssize_t put = ::send(fd_, queue_.data(), queue_.size(), MSG_NOSIGNAL);
    // A full socket buffer leaves the rest queued for the next turn.
    if (put <= 0) break;
    queue_.erase(queue_.begin(), queue_.begin() + put);
  }
  uint8_t buf[65536];
  for (;;) {
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got > 0) {
      received_.insert(received_.end(), buf, buf + got);
      continue;
    }
    // Running out of data is no end; a read of zero or another error is.
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
    return;
  }
}

}  // namespace tovrek::testing
