#pragma once
// Test helper: a message this stack wrote, put in a one-packet UDP capture
// and read back by Wireshark's SIP dissector (tshark). Tests skip when
// tshark is missing (kTshark is null then).
#include <string>

#include "testing/pcap.hpp"
#include "testing/peers/tshark.hpp"
#include "testing/process.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core::testing {

#ifdef TOVREK_TSHARK
inline constexpr const char* kTshark = TOVREK_TSHARK;
#else
inline constexpr const char* kTshark = nullptr;
#endif

using tovrek::testing::no_expert_items;

// What tshark prints for `fields` ("-e sip.Method -e ...") and its expert
// summary, for the message sent as one UDP datagram to port 5060.
struct Dissected {
  std::string fields;
  std::string expert;
};

inline Dissected dissect(const RawMessage& m, const std::string& fields) {
  tovrek::testing::PcapWriter capture;
  capture.udp(*SocketAddress::parse("192.0.2.1:5060"), *SocketAddress::parse("192.0.2.2:5060"), m.bytes(), 0);
  tovrek::testing::Tshark tshark;
  std::vector<std::string> args = {"-T", "fields", "-E", "separator=|"};
  for (auto& f : tovrek::testing::split_arguments(fields)) args.push_back(std::move(f));
  Dissected d;
  d.fields = tshark.read(capture, args).out;
  d.expert = tshark.read(capture, {"-q", "-z", "expert"}).out;
  return d;
}

}  // namespace tovrek::core::testing
