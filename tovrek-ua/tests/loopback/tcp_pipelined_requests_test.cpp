// A TCP peer scripted by hand on a real loopback connection that pipelines:
// it writes 300 OPTIONS at once, more than the endpoint's server
// transactions at a time, and every one is answered 200 in order, as the
// same requests sent as datagrams are.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/tcp_script.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;

std::string options(const SocketAddress& from, int n) {
  const std::string id = std::to_string(n);
  const std::string at = to_string(from);
  return "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " + at + ";branch=z9hG4bK-pipe" + id +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@" + at + ">;tag=p" + id +
         "\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: pipe-" + id + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

TEST(TcpPipelinedRequests, ThreeHundredOptionsInOneWriteAreEachAnswered200InOrder) {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 21;
  Agent agent = std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  AgentHost host(agent);
  TcpScriptServer peer;
  auto link = host.connect_stream(peer.local(), core::Transport::Tcp);
  ASSERT_TRUE(link);
  const auto run_until = [&](const std::function<bool()>& done) {
    return host.run_until(
        [&] {
          peer.turn();
          return done();
        },
        std::chrono::seconds(20));
  };
  ASSERT_TRUE(run_until([&] { return peer.accept(); }));
  constexpr int kRequests = 300;
  std::string all;
  for (int n = 0; n < kRequests; ++n) all += options(peer.local(), n);
  peer.send(all);

  const auto count = [&](std::string_view what) {
    const std::string text(peer.received().begin(), peer.received().end());
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
  };
  ASSERT_TRUE(run_until([&] { return count("\r\nCSeq: 1 OPTIONS\r\n") >= kRequests; }))
      << count("SIP/2.0 200 ") << " answered 200, " << count("SIP/2.0 503 ") << " refused";
  EXPECT_EQ(count("SIP/2.0 200 OK\r\n"), size_t{kRequests});
  EXPECT_EQ(count("SIP/2.0 503 "), 0u);
  // Answered in the order asked.
  const std::string text(peer.received().begin(), peer.received().end());
  size_t last = 0;
  for (int n = 0; n < kRequests; ++n) {
    const size_t at = text.find("Call-ID: pipe-" + std::to_string(n) + "\r\n");
    ASSERT_NE(at, std::string::npos) << n;
    EXPECT_GT(at, last) << n;
    last = at;
  }
  EXPECT_EQ(agent.endpoint().counters().requests_refused_at_limit, 0u);
}

}  // namespace
}  // namespace tovrek::ua
