/*
 * Runs one call between two stacks with the default wire settings: place it, let a second of
 * virtual time pass, check that both ends decoded the tone, then hang up at the caller.
 */
#include <gtest/gtest.h>

#include "testing/stacks/tests/wire_call.hpp"

namespace tovrek::ffi::testing {
namespace {

TEST(StackPair, ACallIsAnsweredAndBothEndsHearTheTone) {
  WireCall call({});
  ASSERT_TRUE(call.place());
  call.pair.run_for(1000);
  for (MediaLeg* leg : {&call.caller_leg(), &call.answerer_leg()}) {
    EXPECT_GE(leg->decoded_tone_frames, 40u);
    EXPECT_EQ(leg->last_kind, TOVREK_FRAME_KIND_DECODED);
  }
  call.caller().hang_up(call.placed, call.pair.now_ms);
  EXPECT_TRUE(call.pair.run_until([&] { return call.ended(); }));
  std::cerr << "virtual " << call.pair.now_ms << " ms\n";
}

}  // namespace
}  // namespace tovrek::ffi::testing
