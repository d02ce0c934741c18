#pragma once
// An agent on one UDP transport, fed datagrams from a far end, with what it
// sends read back as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua::testing {

struct PumpTest : ::testing::Test {
  Agent a = agent();
  const SocketAddress local = sa("127.0.0.1:5060");
  const SocketAddress far = sa("192.0.2.9:5080");

  void SetUp() override {
    ASSERT_TRUE(a.receive(core::transport_input::Bound{local, std::nullopt, 1, core::Transport::Udp}, kStart));
  }
  void datagram(std::string_view text, Instant now = kStart, std::optional<SocketAddress> from = std::nullopt) {
    (void)a.receive(core::transport_input::Datagram{from.value_or(far), local, as_bytes(text), 1}, now);
  }
  // Everything the agent hands out now, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto m = a.poll_transmit()) out.emplace_back(as_text(ByteSpan(*m->bytes)));
    return out;
  }
  // The final responses among them (100 Trying left out).
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (std::string& m : sent())
      if (m.starts_with("SIP/2.0 ") && !m.starts_with("SIP/2.0 100 ")) out.push_back(std::move(m));
    return out;
  }
  std::vector<Event> events() {
    std::vector<Event> out;
    while (auto e = a.pop_event()) out.push_back(std::move(*e));
    return out;
  }
  template <class T>
  const T* first_unclaimed(const std::vector<Event>& es) {
    for (const Event& e : es)
      if (const auto* u = e.get<event::Unclaimed>())
        if (const T* t = u->event.get<T>()) return t;
    return nullptr;
  }
};

// The events of that kind among `events`, in order.
template <class T>
std::vector<T> all_of(const std::vector<Event>& events) {
  std::vector<T> out;
  for (const Event& e : events)
    if (const T* t = e.get<T>()) out.push_back(*t);
  return out;
}

// A request from the far end: `head` is the start line, then the header
// lines each ending in CRLF; the usual fields are added around them.
inline std::string request(std::string_view method, std::string_view uri, std::string_view call_id,
                           std::string_view extra = {}, std::string_view body = {}, uint32_t cseq = 1,
                           std::string_view to_tag = {}) {
  std::string m(method);
  std::string out = m + " " + std::string(uri) + " SIP/2.0\r\n";
  out += "Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bK-" + std::string(call_id) + "-" + std::to_string(cseq) + m +
         "\r\n";
  out += "Max-Forwards: 70\r\nFrom: <sip:peer@192.0.2.9>;tag=p1\r\n";
  out += "To: <sip:agent@127.0.0.1>" + (to_tag.empty() ? std::string() : ";tag=" + std::string(to_tag)) + "\r\n";
  out += "Call-ID: " + std::string(call_id) + "\r\nCSeq: " + std::to_string(cseq) + " " + m + "\r\n";
  out += "Contact: <sip:peer@192.0.2.9:5080>\r\n";
  out.append(extra);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

// The value of the first header line `name` of a message text, or none.
inline std::optional<std::string> field(const std::string& message, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = message.find(key);
  if (at == std::string::npos) {
    key = "\r\n" + std::string(name) + ":\r\n";  // an empty value
    if (message.find(key) != std::string::npos) return std::string();
    return std::nullopt;
  }
  size_t start = at + key.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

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

inline std::string status_line(const std::string& message) { return message.substr(0, message.find("\r\n")); }

}  // namespace tovrek::ua::testing
