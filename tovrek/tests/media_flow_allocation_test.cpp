// Counts every operator new of the test program to show that a running
// call's packets, both ways, allocate nothing once its buffers have grown:
// in the clear, under SDES and under DTLS-SRTP keys, with ICE and without.
#include "testing/allocations.hpp"
#include "tovrek/session/app_audio.hpp"
#include "tovrek/tests/dtls_fixture.hpp"

namespace tovrek::engine::testing {
namespace {

struct AllocationCase {
  TestKeying keying;
  bool ice;
};

class MediaFlowAllocationTest : public DtlsCallTest, public ::testing::WithParamInterface<AllocationCase> {
 protected:
  // `packets` frames each way, captured at one end and received at the other,
  // with the far end's audio played; the allocations of those packet steps.
  // The ICE agents' timers run between them, uncounted.
  uint64_t run(size_t packets, bool check = true) {
    std::vector<int16_t> frame(160, 0);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    std::vector<int16_t> out(160);
    std::array<uint8_t, 1500> wire{};
    uint64_t counted = 0;
    for (size_t i = 0; i < packets; ++i) {
      now = now + Duration::from_millis(20);
      for (CallEnd* from : {&offerer, &answerer}) {
        CallEnd* to = from == &offerer ? &answerer : &offerer;
        const uint64_t before = tovrek::testing::allocation_count();
        auto sent = session::capture_entry(from->session(), frame, now);
        EXPECT_TRUE(sent && *sent);
        if (sent && *sent) {
          const size_t length = (*sent)->payload.size();
          std::copy_n((*sent)->payload.begin(), length, wire.begin());
          const auto got = session::media_receive(to->session(), std::span(wire).first(length), from->address, now);
          if (check) {
            EXPECT_EQ(got.kind, session::ReceiveOutcome::Kind::Rtp);
          }
        }
        session::media_playback(to->session(), out);
        counted += tovrek::testing::allocation_count() - before;
      }
      if (i % 10 == 0) upkeep();
    }
    return counted;
  }

  // ICE's own datagrams and timers, as the host's poll would run them.
  void upkeep() {
    for (CallEnd* from : {&offerer, &answerer}) {
      CallEnd* to = from == &offerer ? &answerer : &offerer;
      run_ice_timers(*from);
      while (auto packet = session::media_poll_transmit(from->session(), now)) {
        Bytes bytes(packet->payload.begin(), packet->payload.end());
        session::media_receive(to->session(), bytes, from->address, now);
      }
    }
  }
};

std::string allocation_case_name(const ::testing::TestParamInfo<AllocationCase>& info) {
  static constexpr std::array<const char*, 3> kNames{"Plain", "Sdes", "Dtls"};
  return std::string(kNames[static_cast<size_t>(info.param.keying)]) + (info.param.ice ? "WithIce" : "WithoutIce");
}

TEST_P(MediaFlowAllocationTest, PacketsBothWaysAllocateNothing) {
  if (GetParam().ice) use_ice();
  create_both("passive", GetParam().keying);
  exchange();
  ASSERT_TRUE(keyed(offerer) && keyed(answerer));
  ASSERT_TRUE(path_chosen(offerer) && path_chosen(answerer));
  run(500, false);  // warm-up: playout slots and scratch buffers grow
  EXPECT_EQ(run(5000), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keyings, MediaFlowAllocationTest,
                         ::testing::Values(AllocationCase{TestKeying::Plain, false}, AllocationCase{TestKeying::Sdes, false},
                                           AllocationCase{TestKeying::Dtls, false}, AllocationCase{TestKeying::Plain, true},
                                           AllocationCase{TestKeying::Sdes, true}, AllocationCase{TestKeying::Dtls, true}),
                         allocation_case_name);

}  // namespace
}  // namespace tovrek::engine::testing
