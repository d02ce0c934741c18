#pragma once
// A call placed to a far end played by datagrams, and the responses that
// far end writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua::testing {

inline const std::string kOffer =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
inline const std::string kFarSdp =
    "v=0\r\no=- 7 7 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";

struct PlacedCall : PumpTest {
  AccountId account = 0;
  CallHandle call = 0;
  std::string invite;  // the latest INVITE sent

  AccountConfig account_config() {
    AccountConfig acc(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.1:5060"));
    acc.destination = far;
    acc.transport = 1;
    return acc;
  }
  // Places a call, with or without an offer, and keeps its INVITE.
  void place(bool offer = true, bool follow_redirects = false, std::optional<AccountConfig> config = std::nullopt) {
    account = a.add_account(config ? std::move(*config) : account_config());
    CallRequest request(*core::Uri::parse("sip:bob@example.com"));
    if (offer) request.sdp = std::make_shared<const std::string>(kOffer);
    request.follow_redirects = follow_redirects;
    auto placed = a.call_commands().send_invite(account, std::move(request), kStart);
    ASSERT_TRUE(placed) << to_string(placed.error());
    call = *placed;
    invite = next_request("INVITE ");
    ASSERT_FALSE(invite.empty());
    (void)events();
  }
  // The first message sent now that starts with `start`; the rest dropped.
  std::string next_request(std::string_view start) {
    for (std::string& m : sent())
      if (m.starts_with(start)) return m;
    return {};
  }
  std::vector<std::string> requests(std::string_view start) {
    std::vector<std::string> out;
    for (std::string& m : sent())
      if (m.starts_with(start)) out.push_back(std::move(m));
    return out;
  }
  CallState state(CallHandle id) { return static_cast<CallState>(a.call_commands().call_state(id)); }
};

}  // namespace tovrek::ua::testing
