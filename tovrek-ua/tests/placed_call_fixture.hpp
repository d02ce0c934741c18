#pragma once
// A call placed to a far end played by datagrams, and the responses that
// far end writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pump_fixture.hpp"

namespace tovrek::ua::testing {

inline const std::string kOffer =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
inline const std::string kFarSdp =
    "v=0\r\no=- 7 7 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";

// A response to `request` as the far end writes it: its Via, From, Call-ID
// and CSeq, its To with `tag` added.
inline std::string reply(const std::string& request, std::string_view status, std::string_view tag = {},
                  std::string_view extra = {}, std::string_view body = {}) {
  std::string out = "SIP/2.0 " + std::string(status) + "\r\n";
  out += "Via: " + field(request, "Via").value_or("") + "\r\n";
  out += "From: " + field(request, "From").value_or("") + "\r\n";
  out += "To: " + field(request, "To").value_or("") + (tag.empty() ? "" : ";tag=" + std::string(tag)) + "\r\n";
  out += "Call-ID: " + field(request, "Call-ID").value_or("") + "\r\n";
  out += "CSeq: " + field(request, "CSeq").value_or("") + "\r\n";
  // A redirect names its targets itself.
  if (!tag.empty() && (status[0] == '1' || status[0] == '2')) out += "Contact: <sip:bob@192.0.2.9:5080>\r\n";
  out.append(extra);
  if (!body.empty()) out += "Content-Type: application/sdp\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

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
    auto placed = a.send_invite(account, std::move(request), kStart);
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
  CallState state(CallHandle id) { return static_cast<CallState>(a.call_state(id)); }
};

}  // namespace tovrek::ua::testing
