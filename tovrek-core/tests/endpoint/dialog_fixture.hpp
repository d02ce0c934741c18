#pragma once
// Test helpers: an INVITE this end placed, responses to it, and requests the
// far end sends, written from a few varying parts.
#include <initializer_list>
#include <string>
#include <string_view>

#include "../headers/message_fixture.hpp"
#include "tovrek-core/endpoint/dialog.hpp"

namespace tovrek::core::testing {

inline RawMessage build(std::string_view start, std::initializer_list<std::string_view> base,
                        std::initializer_list<std::string_view> extra) {
  std::string s(start);
  s += "\r\n";
  for (auto f : base) (s += f) += "\r\n";
  for (auto f : extra) (s += f) += "\r\n";
  s += "\r\n";
  std::vector<HeaderSpan> index;
  auto v = RawMessage::parse(as_bytes(s), index, false, MessageLimits::written());
  if (!v) throw std::runtime_error("test message does not parse: " + to_string(v.error()));
  return RawMessage::to_shared(*v);
}

// The INVITE as this end sent it: From tag "ltag", Call-ID "cid1", CSeq 5.
inline RawMessage placed_invite(std::initializer_list<std::string_view> extra = {},
                                std::string_view uri = "sip:bob@b.example") {
  return build("INVITE " + std::string(uri) + " SIP/2.0",
               {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKplaced", "Max-Forwards: 70",
                "From: \"Alice\" <sip:alice@a.example>;tag=ltag", "To: <sip:bob@b.example>", "Call-ID: cid1",
                "CSeq: 5 INVITE", "Contact: <sip:alice@192.0.2.1>"},
               extra);
}

// A response to the placed INVITE; `to_tag` empty for none.
inline RawMessage answer(std::string_view status, std::string_view to_tag,
                         std::initializer_list<std::string_view> extra = {"Contact: <sip:bob@198.51.100.7>"},
                         std::string_view cseq = "CSeq: 5 INVITE") {
  std::string to = "To: <sip:bob@b.example>";
  if (!to_tag.empty()) to += ";tag=" + std::string(to_tag);
  return build("SIP/2.0 " + std::string(status),
               {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKplaced", "From: \"Alice\" <sip:alice@a.example>;tag=ltag",
                to, "Call-ID: cid1", cseq},
               extra);
}

// A request from the far end: From tag "rtag", Call-ID "cid2".
inline RawMessage incoming(std::string_view method, uint32_t cseq, std::initializer_list<std::string_view> extra = {},
                           std::string_view to_tag = "") {
  std::string to = "To: <sip:alice@a.example>";
  if (!to_tag.empty()) to += ";tag=" + std::string(to_tag);
  std::string cs = "CSeq: " + std::to_string(cseq) + " " + std::string(method);
  return build(std::string(method) + " sip:alice@192.0.2.1 SIP/2.0",
               {"Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKin", "Max-Forwards: 70",
                "From: <sip:bob@b.example>;tag=rtag", to, "Call-ID: cid2", cs},
               extra);
}

}  // namespace tovrek::core::testing
