#pragma once
// Test helper: a message this stack wrote, put in a one-packet UDP capture
// by text2pcap and read back by Wireshark's SIP dissector (tshark). Tests
// skip when either program is missing (kTshark is null then).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core::testing {

#ifdef TOVREK_TSHARK
inline constexpr const char* kTshark = TOVREK_TSHARK;
inline constexpr const char* kText2pcap = TOVREK_TEXT2PCAP;
#else
inline constexpr const char* kTshark = nullptr;
inline constexpr const char* kText2pcap = nullptr;
#endif

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Writes the message as a hex dump, turns it into a UDP packet to port 5060
// and returns what tshark prints for `fields` and its expert summary.
struct Dissected {
  std::string fields;
  std::string expert;
};

inline Dissected dissect(const RawMessage& m, const std::string& name, const std::string& fields) {
  std::string dir = ::testing::TempDir();
  std::string hex = dir + "tovrek-" + name + ".hex", pcap = dir + "tovrek-" + name + ".pcap";
  {
    std::ofstream f(hex);
    ByteSpan b = m.bytes();
    for (size_t i = 0; i < b.size(); i += 16) {
      f << fmt::format("{:06x}", i);
      for (size_t j = i; j < i + 16 && j < b.size(); ++j) f << fmt::format(" {:02x}", b[j]);
      f << "\n";
    }
  }
  run(fmt::format("'{}' -q -u 5060,5060 '{}' '{}' 2>&1", kText2pcap, hex, pcap));
  Dissected d;
  d.fields = run(fmt::format("'{}' -r '{}' -T fields -E separator='|' {} 2>/dev/null", kTshark, pcap, fields));
  d.expert = run(fmt::format("'{}' -r '{}' -q -z expert 2>/dev/null", kTshark, pcap));
  return d;
}

// The expert summary holds nothing but its separator line when there is nothing to report.
inline bool no_expert_items(const std::string& expert) {
  return expert.find("Malformed") == std::string::npos && expert.find("Warn") == std::string::npos &&
         expert.find("Error") == std::string::npos && expert.find("Note") == std::string::npos;
}

}  // namespace tovrek::core::testing
