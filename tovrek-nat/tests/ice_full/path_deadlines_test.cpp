// The board of the paths' consent and keepalive instants: the earliest one,
// and the due paths in the order the timer step walks them (components stream
// by stream, then previous paths), whatever order their instants are in.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/full/checks/path_deadlines.hpp"

namespace tovrek::nat {
namespace {

Instant board_ms(uint64_t ms) { return Instant::from_millis(ms); }

const PathKey kStream0Rtp{.index = 0, .component = 1};
const PathKey kStream0Rtcp{.index = 0, .component = 2};
const PathKey kStream1Rtp{.index = 1, .component = 1};
const PathKey kPrevious0{.previous = true, .index = 0};

TEST(PathDeadlines, DuePathsComeInWalkOrder) {
  PathDeadlines board;
  EXPECT_EQ(board.earliest(), std::nullopt);
  board.set(kPrevious0, board_ms(10));
  board.set(kStream1Rtp, board_ms(20));
  board.set(kStream0Rtcp, board_ms(30));
  board.set(kStream0Rtp, board_ms(40));

  EXPECT_EQ(board.earliest(), board_ms(10));
  EXPECT_EQ(board.due(board_ms(9)), std::vector<PathKey>{});
  EXPECT_EQ(board.due(board_ms(20)), (std::vector<PathKey>{kStream1Rtp, kPrevious0})) << "equality counts";
  EXPECT_EQ(board.due(board_ms(40)), (std::vector<PathKey>{kStream0Rtp, kStream0Rtcp, kStream1Rtp, kPrevious0}));
}

TEST(PathDeadlines, MovedAndClearedInstants) {
  PathDeadlines board;
  board.set(kStream0Rtp, board_ms(10));
  board.set(kStream1Rtp, board_ms(20));
  board.set(kStream0Rtp, board_ms(30));  // a datagram sent moved its keepalive
  EXPECT_EQ(board.earliest(), board_ms(20));
  EXPECT_EQ(board.due(board_ms(25)), std::vector<PathKey>{kStream1Rtp});
  board.set(kStream1Rtp, std::nullopt);  // consent lost
  EXPECT_EQ(board.earliest(), board_ms(30));
  board.set(kStream1Rtp, std::nullopt);
  board.clear();
  EXPECT_EQ(board.earliest(), std::nullopt);
  EXPECT_EQ(board.due(board_ms(100)), std::vector<PathKey>{});
}

}  // namespace
}  // namespace tovrek::nat
