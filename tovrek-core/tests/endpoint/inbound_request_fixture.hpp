#pragma once
// Test helper for received requests: an endpoint on UDP 192.0.2.1:5060,
// requests written from a few fields, and readers of the answers queued.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "inbound_fixture.hpp"
#include "tovrek-core/endpoint/dialog.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core::testing {

struct Req {
  std::string method = "OPTIONS";
  std::string branch = "z9hG4bKb1";
  std::string from_tag = "ft";
  std::string to_tag;  // empty: none
  std::string call_id = "call-1";
  std::string cseq = "1";
  std::string cseq_method;  // empty: the method
  std::string uri = "sip:a@192.0.2.1";
  std::string contact = "<sip:b@192.0.2.9:5080>";  // empty: no Contact
  std::string extra;                                // whole lines with CRLF

  std::string text() const {
    std::string m = method + " " + uri + " SIP/2.0\r\n";
    m += "Via: SIP/2.0/UDP 192.0.2.9:5080;branch=" + branch + "\r\n";
    m += "Max-Forwards: 70\r\n";
    m += "From: <sip:b@192.0.2.9>;tag=" + from_tag + "\r\n";
    m += "To: <sip:a@192.0.2.1>" + (to_tag.empty() ? std::string() : ";tag=" + to_tag) + "\r\n";
    m += "Call-ID: " + call_id + "\r\n";
    m += "CSeq: " + cseq + " " + (cseq_method.empty() ? method : cseq_method) + "\r\n";
    if (!contact.empty()) m += "Contact: " + contact + "\r\n";
    m += extra;
    m += "Content-Length: 0\r\n\r\n";
    return m;
  }
};

inline Req req(std::string method) {
  Req r;
  r.method = std::move(method);
  return r;
}

inline Endpoint udp_endpoint(EndpointConfig config = {}) {
  Endpoint ep = make_endpoint(config);
  bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  return ep;
}

inline void deliver(Endpoint& ep, const Req& r, Instant now = at_ms(0)) {
  ASSERT_TRUE(datagram(ep, 1, r.text(), "192.0.2.9:5080", "192.0.2.1:5060", now));
}

inline std::vector<std::string> sent_texts(Endpoint& ep) {
  std::vector<std::string> out;
  for (const auto& m : drain(ep)) out.push_back(text(m));
  return out;
}

// The status line of each message.
inline std::vector<std::string> status_lines(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(t.substr(0, t.find("\r\n")));
  return out;
}

// The To tag of a message, empty without one.
inline std::string to_tag_of(const std::string& message) {
  static const std::regex kTo("\r\nTo: [^\r]*;tag=([^;\r]*)");
  std::smatch m;
  return std::regex_search(message, m, kTo) ? m[1].str() : std::string();
}

inline bool is_token(const std::string& tag) { return std::regex_match(tag, std::regex("[0-9a-f]{32}")); }

template <class T>
std::vector<T> events_of(const std::vector<EndpointEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (const T* t = e.get<T>()) out.push_back(*t);
  return out;
}

// A confirmed dialog the far end created with `r` (its To tag is ours).
inline DialogHandle far_end_dialog(Endpoint& ep, const Req& r) {
  const std::string t = r.text();
  auto message = RawMessage::from_bytes(Bytes(t.begin(), t.end()));
  EXPECT_TRUE(message);
  auto d = dialog_from_request(message->view(), r.to_tag, StatusCode(200), false);
  EXPECT_TRUE(d);
  return inside(ep).insert_dialog(std::move(*d), Hop{sa("192.0.2.9:5080"), std::nullopt, 1, Transport::Udp});
}

}  // namespace tovrek::core::testing
