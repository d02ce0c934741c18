#pragma once
// A TCP server a test plays by hand on 127.0.0.1, turned from the test's
// own loop (a loopback host's run_until): it accepts the connections a
// host opens, keeps what they send, and writes what the test gives it
// without ever blocking, however large.
#include <optional>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"

namespace tovrek::testing {

class TcpScriptServer {
 public:
  // Listens at a port of the system's choosing; throws when it cannot.
  TcpScriptServer();
  ~TcpScriptServer();
  TcpScriptServer(const TcpScriptServer&) = delete;
  TcpScriptServer& operator=(const TcpScriptServer&) = delete;

  SocketAddress local() const { return local_; }
  // Takes a waiting connection in place of the current one (closing that);
  // false when none waits.
  bool accept();
  // Closes the current connection, as a server that drops what it took.
  void close();
  bool connected() const { return fd_ >= 0; }
  // Queues bytes for the connection; turn() writes them.
  void send(ByteSpan bytes);
  void send(std::string_view text) { send(as_bytes(text)); }
  // Writes what the socket takes of the queue and reads what arrived, never
  // waiting; the host's loop calls it every turn.
  void turn();
  // Everything read from the connection that the test has not taken.
  Bytes& received() { return received_; }
  // Whether the far end closed the connection.
  bool ended() const { return ended_; }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  SocketAddress local_;
  Bytes queue_;
  Bytes received_;
  bool ended_ = false;
};

}  // namespace tovrek::testing
