// The RTP port pool: pairs handed out from a cursor, ports the calls use
// counted as taken, and reservations a finished call used taken back by the
// next poll.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "tovrek/engine/rtp_port_pool.hpp"
#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine::testing {
namespace {

class RtpPortPoolTest : public EngineTest {
 protected:
  void use_range(uint16_t first, uint16_t last) {
    auto range = RtpPortRange::make(first, last);
    ASSERT_TRUE(range) << to_string(range.error());
    engine.rtp_ports.range = *range;
  }

  // The port, or the refusal's sentence.
  std::variant<uint16_t, std::string> reserve() {
    auto port = rtp_port_reserve(engine);
    if (!port) return to_string(port.error());
    return *port;
  }

  void call_uses(uint32_t call, uint16_t port) {
    session::CallEntry entry;
    entry.media_address = SocketAddress(*IpAddress::parse("127.0.0.1"), port);
    engine.media.media_calls.insert_or_assign(call, std::move(entry));
  }
};

using Answer = std::variant<uint16_t, std::string>;

TEST_F(RtpPortPoolTest, PairsComeInTurnUntilTheRangeIsExhausted) {
  struct Case {
    uint16_t first, last;
    std::vector<Answer> answers;
  } cases[] = {
      {10001, 10010,
       {uint16_t{10002}, uint16_t{10004}, uint16_t{10006}, uint16_t{10008},
        std::string("every one of the 4 RTP port pairs in 10001..10010 is in use")}},
      {10000, 10001, {uint16_t{10000}, std::string("every one of the 1 RTP port pairs in 10000..10001 is in use")}},
      {65534, 65535, {uint16_t{65534}, std::string("every one of the 1 RTP port pairs in 65534..65535 is in use")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    engine.rtp_ports = RtpPortPool{};
    use_range(c.first, c.last);
    for (const Answer& expected : c.answers) EXPECT_EQ(reserve(), expected);
  }
}

TEST_F(RtpPortPoolTest, AReleasedPairComesBackOnlyAfterEveryOther) {
  use_range(10000, 10005);  // 10000, 10002, 10004
  EXPECT_EQ(reserve(), Answer(uint16_t{10000}));
  EXPECT_TRUE(rtp_port_release(engine, 10000));
  EXPECT_FALSE(rtp_port_release(engine, 10000));
  EXPECT_EQ(reserve(), Answer(uint16_t{10002}));
  EXPECT_EQ(reserve(), Answer(uint16_t{10004}));
  EXPECT_EQ(reserve(), Answer(uint16_t{10000})) << "the search wraps after the last pair";
  EXPECT_FALSE(rtp_port_release(engine, 10000 + 65536));
}

TEST_F(RtpPortPoolTest, AStackWithoutARangeHandsOutNothing) {
  EXPECT_EQ(reserve(), Answer(std::string("this stack was created without rtp_port_min and rtp_port_max, so it hands "
                                          "out no ports: the application chooses its own")));
  EXPECT_FALSE(rtp_port_release(engine, 10000));
  EXPECT_EQ(rtp_ports_line(engine.rtp_ports), std::nullopt);
  EXPECT_EQ(media_port_refusal(engine.rtp_ports, 4001), std::nullopt);
}

TEST_F(RtpPortPoolTest, ACallsPortIsNeverHandedOut) {
  use_range(10000, 10005);
  call_uses(7, 10002);
  call_uses(8, 10005);  // an odd port takes its pair too
  EXPECT_EQ(reserve(), Answer(uint16_t{10000}));
  EXPECT_EQ(reserve(), Answer(std::string("every one of the 3 RTP port pairs in 10000..10005 is in use")));
  EXPECT_EQ(rtp_ports_line(engine.rtp_ports), "rtp ports: 10000..10005, 3 pairs, 1 reserved");
}

TEST_F(RtpPortPoolTest, TheNextPollTakesBackWhatAFinishedCallUsed) {
  use_range(10000, 10009);
  EXPECT_EQ(reserve(), Answer(uint16_t{10000}));
  EXPECT_EQ(reserve(), Answer(uint16_t{10002}));  // never used by a call
  call_uses(3, 10000);
  poll();
  poll();
  EXPECT_EQ(engine.rtp_ports.reservations.size(), 2u) << "in use: kept";
  engine.media.media_calls.erase(3);
  poll();
  EXPECT_FALSE(rtp_port_release(engine, 10000));
  for (int i = 0; i < 3; ++i) poll();
  EXPECT_TRUE(rtp_port_release(engine, 10002)) << "a reservation no call used survives polls";
}

TEST_F(RtpPortPoolTest, APairIsFreeAgainOnlyOnceItsLastCallLeavesIt) {
  use_range(10000, 10005);  // 10000, 10002, 10004
  EXPECT_EQ(reserve(), Answer(uint16_t{10000}));
  call_uses(1, 10000);
  call_uses(2, 10000);  // a forked branch shares the socket
  poll();
  engine.media.media_calls.erase(1);
  poll();
  EXPECT_EQ(rtp_ports_line(engine.rtp_ports), "rtp ports: 10000..10005, 3 pairs, 1 reserved") << "one call left on it";
  session::MediaCalls& calls = engine.media.media_calls;
  calls.set_media_address(2, SocketAddress(*IpAddress::parse("127.0.0.1"), 10002));
  poll();
  EXPECT_EQ(rtp_ports_line(engine.rtp_ports), "rtp ports: 10000..10005, 3 pairs, 0 reserved");
  EXPECT_EQ(reserve(), Answer(uint16_t{10004})) << "10002 moved into use";
  EXPECT_EQ(reserve(), Answer(uint16_t{10000})) << "10000 moved out of use";
  EXPECT_EQ(reserve(), Answer(std::string("every one of the 3 RTP port pairs in 10000..10005 is in use")));
  calls.erase(2);
  EXPECT_EQ(reserve(), Answer(uint16_t{10002}));
}

TEST(RtpPortRange, RefusedRangesSayWhy) {
  struct Case {
    uint16_t first, last;
    std::string sentence;
  } cases[] = {
      {10010, 10000, "the RTP port range 10010..10000 ends before it starts"},
      {10001, 10002, "the RTP port range 10001..10002 holds no even port with the odd port above it for RTCP, so it "
                     "holds no call"},
      {10000, 10000, "the RTP port range 10000..10000 holds no even port with the odd port above it for RTCP, so it "
                     "holds no call"},
      {65535, 65535, "the RTP port range 65535..65535 holds no even port with the odd port above it for RTCP, so it "
                     "holds no call"},
  };
  for (const Case& c : cases) {
    auto range = RtpPortRange::make(c.first, c.last);
    ASSERT_FALSE(range) << c.first;
    EXPECT_EQ(to_string(range.error()), c.sentence);
  }
}

TEST(RtpPortRange, AMediaAddressTakesOnlyAPairTheRangeHandsOut) {
  RtpPortPool pool;
  pool.range = *RtpPortRange::make(10001, 10010);
  for (uint32_t port : {10002u, 10008u}) EXPECT_EQ(media_port_refusal(pool, port), std::nullopt) << port;
  for (uint32_t port : {10000u, 10003u, 10010u, 10012u, 4000u}) {
    EXPECT_EQ(media_port_refusal(pool, port),
              "the media address's port is " + std::to_string(port) +
                  ", and this stack's RTP range 10001..10010 hands out only even ports with the odd port above them "
                  "inside it; tovrek_stack_rtp_port_reserve gives one");
  }
}

}  // namespace
}  // namespace tovrek::engine::testing
