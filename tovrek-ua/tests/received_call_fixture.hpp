#pragma once
// A call received from a loopback peer played by datagrams: its INVITE, the
// requests in the dialog its responses made, and what the agent answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pump_fixture.hpp"

namespace tovrek::ua::testing {

inline const std::string kSdpType = "Content-Type: application/sdp\r\n";
inline const std::string kAllowLine = "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";

inline core::SharedBytes shared(std::string_view text) { return std::make_shared<const Bytes>(text.begin(), text.end()); }

struct ReceivedCall : PumpTest {
  const SocketAddress peer = sa("127.0.0.9:5080");
  AccountId account = 0;
  std::vector<Event> seen;
  Instant clock = kStart;  // when the peer's datagrams arrive

  void SetUp() override {
    PumpTest::SetUp();
    AccountConfig config(*core::Uri::parse("sip:agent@127.0.0.1"), *core::Uri::parse("sip:agent@127.0.0.1:5060"));
    config.session_interval = Duration::from_secs(600);
    config = std::move(config).add_trusted_peer(peer.ip());
    account = a.add_account(std::move(config));
  }
  void from_peer(const std::string& text, std::optional<SocketAddress> from = std::nullopt) {
    datagram(text, clock, from.value_or(peer));
    for (Event& e : events()) seen.push_back(std::move(e));
  }
  // The call an INVITE became; none when it was refused.
  std::optional<CallHandle> invite(std::string_view call_id, std::string_view extra = {}, std::string_view body = {},
                                   std::optional<SocketAddress> from = std::nullopt) {
    seen.clear();
    from_peer(request("INVITE", "sip:agent@127.0.0.1", call_id, extra, body), from);
    std::vector<event::IncomingCall> calls = all_of<event::IncomingCall>(seen);
    if (calls.empty()) return std::nullopt;
    return calls.front().call;
  }
  // A request in the dialog the call's responses made.
  std::string in_dialog(std::string_view method, std::string_view call_id, const std::string& response, uint32_t cseq,
                        std::string_view extra = {}, std::string_view body = {}) {
    std::string to = *field(response, "To");
    return request(method, "sip:agent@127.0.0.1:5060", call_id, extra, body, cseq, to.substr(to.find(";tag=") + 5));
  }
  // The one response with that status among what was sent.
  std::string only(const std::vector<std::string>& out, std::string_view status) {
    std::vector<std::string> hits;
    for (const std::string& m : out)
      if (m.starts_with("SIP/2.0 " + std::string(status))) hits.push_back(m);
    EXPECT_EQ(hits.size(), 1u) << status;
    return hits.empty() ? std::string() : hits.front();
  }
};

}  // namespace tovrek::ua::testing
