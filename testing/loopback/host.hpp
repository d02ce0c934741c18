#pragma once
// Drives an engine over real sockets on 127.0.0.1 the way an application
// does: a poll loop that hands received datagrams and stream bytes to the
// engine, runs its timers with the current time and sends what it queued.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/loopback/driver.hpp"
#include "tovrek-base/net.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace tovrek::testing {

using core::TransportId;

class LoopbackHost {
 public:
  // Binds a UDP socket on 127.0.0.1 at a free port as the engine's
  // transport 1; throws when the engine refuses it.
  explicit LoopbackHost(Driver& driver);
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  SocketAddress local() const { return local_; }
  // The engine's clock: real time since the host started, from one second
  // on so that no instant is zero.
  Instant now() const;
  // Moves the engine's clock on by `by` at once, as a host whose machine
  // slept: timers that fell due in between fire at the next step.
  void skip(Duration by) { skipped_ = skipped_ + by; }
  // Runs the loop until `done` holds (looked at after every step) or
  // `limit` passes; true when `done` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Every message sent, in order, and the instant each one left.
  const std::vector<Bytes>& sent() const { return sent_; }
  const std::vector<Instant>& sent_at() const { return sent_at_; }
  std::string_view sent_text(size_t i) const { return as_text(ByteSpan(sent_[i])); }
  // Indexes in sent() of the messages whose text starts with `prefix`.
  std::vector<size_t> sent_with(std::string_view prefix) const;
  // Listens for TCP on 127.0.0.1 at a free port: every accepted connection
  // becomes a connected transport of its own (ids from 2 on), its bytes go
  // to the engine as stream bytes and what the engine queues for it is
  // written to it. Gives the listening address.
  SocketAddress listen_tcp();
  // Connects over TCP to `to` and binds the connection as a transport of
  // `kind` (TCP, WS: the engine runs whatever it layers on the bytes), the
  // way a host answers a request for a connection. TLS and WSS connections
  // run the TLS handshake first, the host's own work, and take only a
  // server whose certificate is the one trust_tls named. Gives its id, or
  // none when the connection or its handshake is refused.
  std::optional<TransportId> connect_stream(const SocketAddress& to, core::Transport kind);
  // The host's own end of a connection: its socket closed and the engine
  // told nothing (the test reports it, or not, as the case needs).
  void drop_stream(TransportId id) { close_stream(id); }
  // From now on the connection's bytes are read and thrown away, as on a
  // path that lost everything from the far end.
  void mute_stream(TransportId id) { muted_.insert(id); }
  // The PEM certificate TLS connections take as their server's.
  void trust_tls(const std::string& certificate_file);
  // Hands stream bytes in one byte per call, so the engine's framing is
  // exercised at every split.
  void split_streams_at_every_byte() { split_ = true; }

 private:
  void flush();
  void accept_stream();
  void read_stream(TransportId id, int fd, std::vector<uint8_t>& buf);
  void close_stream(TransportId id);
  // Writes all of `bytes`, waiting on the socket as TLS asks.
  static void write_tls(ssl_st* ssl, int fd, ByteSpan bytes);

  Driver& driver_;
  int fd_ = -1;
  SocketAddress local_;
  std::chrono::steady_clock::time_point start_;
  Duration skipped_;
  std::vector<Bytes> sent_;
  std::vector<Instant> sent_at_;
  int listen_fd_ = -1;
  SocketAddress tcp_local_;
  std::map<TransportId, int> streams_;
  std::map<TransportId, ssl_st*> tls_;  // the streams TLS runs on
  std::set<TransportId> muted_;
  ssl_ctx_st* tls_client_ = nullptr;
  TransportId next_stream_ = 2;
  bool split_ = false;
};

namespace detail {
// Built before the host, which binds its transport through the driver.
template <class D>
struct DriverHolder {
  template <class Engine>
  explicit DriverHolder(Engine& engine) : driver(engine) {}
  D driver;
};
}  // namespace detail

// A loopback host of one engine through its own driver `D` (an EventDriver),
// keeping every event the engine raised.
template <class D>
class DrivenHost : private detail::DriverHolder<D>, public LoopbackHost {
 public:
  template <class Engine>
  explicit DrivenHost(Engine& engine) : detail::DriverHolder<D>(engine), LoopbackHost(this->driver) {}
  const auto& events() const { return this->driver.events(); }
};

}  // namespace tovrek::testing
