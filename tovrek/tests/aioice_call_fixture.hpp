#pragma once
// aioice, an independent ICE agent, as the far end of a call: each end in a
// network namespace of its own on a veth link, this end's media socket at
// 192.0.2.1, real time read as the stack's clock.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek-nat/tests/ice_full/aioice_peer.hpp"
#include "tovrek-nat/tests/ice_full/netns.hpp"
#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine::testing {

class AioiceCallTest : public EngineTest {
 protected:
  void SetUp() override {
    if (auto why = nat::test::AioicePeer::unavailable()) GTEST_SKIP() << *why;
    ours_ = lab_.add_namespace("o");
    theirs_ = lab_.add_namespace("t");
    lab_.link(ours_, "192.0.2.1/24", theirs_, "192.0.2.2/24");
    if (!lab_.ok()) GTEST_SKIP() << "network namespaces unavailable: " << lab_.error();
    socket_.emplace(nat::test::NetLab::udp_socket(ours_, *SocketAddress::parse("192.0.2.1:0")));
    ASSERT_GE(socket_->fd, 0);
    local_ = socket_->address();
  }

  Instant clock() const {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_);
    return Instant::from_millis(1000) + Duration::from_micros(static_cast<uint64_t>(us.count()));
  }

  // What aioice says of itself once it has gathered.
  struct Gathered {
    std::string ufrag;
    std::string pwd;
    std::string candidates;  // a=candidate lines
    nat::SdpCandidate first;
  };
  static void gather(nat::test::AioicePeer& peer, Gathered& out) {
    for (;;) {
      auto line = peer.line(10000);
      ASSERT_TRUE(line) << "aioice did not finish gathering";
      if (*line == "gathered") break;
      if (line->rfind("ufrag ", 0) == 0) out.ufrag = line->substr(6);
      if (line->rfind("pwd ", 0) == 0) out.pwd = line->substr(4);
      if (line->rfind("cand ", 0) == 0) out.candidates += "a=candidate:" + line->substr(5) + "\r\n";
    }
    auto first = nat::parse_candidate_line(out.candidates.substr(12, out.candidates.find("\r\n") - 12));
    ASSERT_TRUE(first) << out.candidates;
    out.first = *first;
  }

  nat::test::NetLab lab_;
  std::string ours_;
  std::string theirs_;
  std::optional<nat::test::UdpSocket> socket_;
  SocketAddress local_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace tovrek::engine::testing
