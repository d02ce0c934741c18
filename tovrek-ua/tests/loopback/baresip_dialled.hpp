#pragma once
// The agent's side of a call baresip dials: the first IncomingCall is rung
// (when asked) and answered with PCMU on the given media port, and the wait
// ends once the call is confirmed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "testing/loopback/agent_host.hpp"
#include "tovrek-ua/call/call_commands.hpp"

namespace tovrek::testing {

// A PCMU offer or answer with its media on a loopback port.
inline std::string pcmu_description(int media_port) {
  return "v=0\r\no=- 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
         std::to_string(media_port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

inline std::optional<ua::event::IncomingCall> answer_dialled_call(ua::Agent& agent, AgentHost& host, int media_port,
                                                                  bool ring) {
  const std::string sdp = pcmu_description(media_port);
  std::optional<ua::event::IncomingCall> incoming;
  auto confirmed = [&] {
    if (auto in = events_of<ua::event::IncomingCall>(host); !incoming && !in.empty()) {
      incoming = in.front();
      if (ring) {
        EXPECT_TRUE(agent.call_commands().ring(incoming->call, std::nullopt, host.now()));
      }
      EXPECT_TRUE(agent.call_commands().answer(incoming->call, std::make_shared<const Bytes>(sdp.begin(), sdp.end()),
                                               host.now()));
    }
    return !events_of<ua::event::CallConfirmed>(host).empty();
  };
  if (!host.run_until(confirmed, std::chrono::seconds(15))) return std::nullopt;
  return incoming;
}

}  // namespace tovrek::testing
