/*
 * Runs the loopback host with a small echo engine over real sockets, and checks what the engine is
 * told and what comes back to the peer. The host passes input to receive(), which queues a reply
 * or a note; the host then collects replies through poll_transmit() and has notes published
 * through poll_events(). Nothing moves unless the host's loop runs, so the tests wait inside
 * run_until.
 */
#include "testing/loopback/host.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <variant>

#include "testing/sockets.hpp"

namespace tovrek::testing {
namespace {

// An engine that answers every datagram and every stream read with "echo:"
// and what came, and records what the host reported.
class EchoDriver : public EventDriver<std::string> {
 public:
  bool receive(const core::TransportInput& input, Instant) override {
    if (const auto* d = std::get_if<core::transport_input::Datagram>(&input)) {
      queue(d->transport, d->source, d->bytes);
    } else if (const auto* s = std::get_if<core::transport_input::StreamBytes>(&input)) {
      // A stream reply is routed by its transport number alone, so its destination stays empty.
      queue(s->transport, SocketAddress(), s->bytes);
    } else if (const auto* b = std::get_if<core::transport_input::Bound>(&input)) {
      // Only a transport with a remote end is noted as connected: the UDP socket gives "bound 1",
      // the accepted stream "bound 2 connected".
      pending_.push_back("bound " + std::to_string(b->transport) + (b->remote ? " connected" : ""));
    } else if (const auto* c = std::get_if<core::transport_input::StreamClosed>(&input)) {
      pending_.push_back("closed " + std::to_string(c->transport));
    }
    return true;
  }
  void tick(Instant) override {}
  std::optional<Instant> next_deadline() const override { return std::nullopt; }
  std::optional<core::OutboundMessage> poll_transmit() override {
    if (out_.empty()) return std::nullopt;
    auto m = std::move(out_.front());
    // Taking from the front keeps replies in the order their input came, which the split-stream
    // test relies on.
    out_.erase(out_.begin());
    return m;
  }
  // Notes become visible in events() only here, not at the moment receive() makes them.
  void poll_events() override {
    for (auto& e : pending_) events_.push_back(std::move(e));
    pending_.clear();
  }

 private:
  void queue(core::TransportId transport, const SocketAddress& to, ByteSpan bytes) {
    std::string text = "echo:" + std::string(as_text(bytes));
    core::OutboundMessage m;
    m.destination = to;
    m.transport = transport;
    // The message shares ownership of its own copy, so it does not depend on the input's bytes
    // staying alive.
    m.bytes = std::make_shared<const Bytes>(text.begin(), text.end());
    out_.push_back(std::move(m));
  }
  std::vector<core::OutboundMessage> out_;
  std::vector<std::string> pending_;
};

TEST(LoopbackHost, DrivesAnEngineOverRealUdpAndTcp) {
  EchoDriver driver;
  LoopbackHost host(driver);
  ASSERT_TRUE(host.run_until([&] { return !driver.events().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(driver.events()[0], "bound 1");

  UdpSocket peer;
  peer.send_to(host.local(), as_bytes("ping"));
  ASSERT_TRUE(host.run_until([&] { return !host.sent().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(host.sent_text(0), "echo:ping");
  auto back = peer.receive(std::chrono::seconds(5));
  ASSERT_TRUE(back);
  EXPECT_EQ(as_text(ByteSpan(back->data)), "echo:ping");
  EXPECT_EQ(back->from, host.local());

  const SocketAddress listening = host.listen_tcp();
  // The kernel completes the handshake for a listening socket, so the test can connect and send
  // before the host's loop has accepted anything.
  int stream = connect_tcp(listening);
  ASSERT_GE(stream, 0);
  ASSERT_EQ(::send(stream, "abc", 3, 0), 3);
  ASSERT_TRUE(host.run_until([&] { return host.sent_with("echo:abc").size() == 1; }, std::chrono::seconds(5)));
  char buf[64];
  ssize_t n = ::recv(stream, buf, sizeof buf, 0);
  // A failed read gives -1, which cast to size_t would be a huge length; it becomes an empty
  // string and the comparison fails instead.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "echo:abc");
  ::close(stream);
  // Three events in all: the UDP bind from the start, then the stream's opening and its close.
  // Echoed data adds none.
  ASSERT_TRUE(host.run_until([&] { return driver.events().size() == 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(driver.events()[1], "bound 2 connected");
  EXPECT_EQ(driver.events()[2], "closed 2");
  EXPECT_GT(host.now(), Instant::from_millis(1000));
}

TEST(LoopbackHost, SplitStreamsReachTheEngineOneByteAtATime) {
  EchoDriver driver;
  LoopbackHost host(driver);
  host.split_streams_at_every_byte();
  int stream = connect_tcp(host.listen_tcp());
  ASSERT_GE(stream, 0);
  ASSERT_EQ(::send(stream, "abc", 3, 0), 3);
  // Three bytes written at once must give three replies, where the test above gets a single
  // "echo:abc" for the same write.
  ASSERT_TRUE(host.run_until([&] { return host.sent_with("echo:").size() == 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(host.sent_text(0), "echo:a");
  EXPECT_EQ(host.sent_text(1), "echo:b");
  EXPECT_EQ(host.sent_text(2), "echo:c");
  ::close(stream);
}

}  // namespace
}  // namespace tovrek::testing
