// The board of the media sessions' deadlines: the earliest one, and the calls
// that are due, ascending by call, without the sessions that left the tables.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "tovrek/session/session_deadlines.hpp"

namespace tovrek::engine {

using session::SharedMediaSession;

namespace {

Instant at_ms(uint64_t ms) { return Instant::from_millis(ms); }

class SessionDeadlinesTest : public ::testing::Test {
 protected:
  // The board never reads a session; it only tells them apart.
  const SharedMediaSession* session(size_t i) const {
    return reinterpret_cast<const SharedMediaSession*>(&slots[i]);
  }
  std::array<char, 8> slots{};
  session::SessionDeadlines board;
};

TEST_F(SessionDeadlinesTest, DueCallsComeAscendingAndOnlyThoseWhoseTimeHasCome) {
  board.set(session(0), 7, at_ms(30));
  board.set(session(1), 3, at_ms(20));
  board.set(session(2), 5, at_ms(10));
  board.set(session(3), 1, at_ms(40));
  board.set(session(4), 2, std::nullopt);
  auto all = [](uint32_t, const SharedMediaSession*) { return true; };

  EXPECT_EQ(board.due(at_ms(5), all), std::vector<uint32_t>{});
  EXPECT_EQ(board.due(at_ms(20), all), (std::vector<uint32_t>{3, 5})) << "equality counts";
  EXPECT_EQ(board.due(at_ms(100), all), (std::vector<uint32_t>{1, 3, 5, 7}));

  // A moved deadline moves the call; a cleared one leaves the board.
  board.set(session(2), 5, at_ms(50));
  board.set(session(1), 3, std::nullopt);
  EXPECT_EQ(board.due(at_ms(40), all), (std::vector<uint32_t>{1, 7}));
  EXPECT_EQ(board.earliest(all), at_ms(30));
}

TEST_F(SessionDeadlinesTest, SessionsTheTablesNoLongerHoldLeaveTheBoard) {
  board.set(session(0), 1, at_ms(10));
  board.set(session(1), 2, at_ms(20));
  board.set(session(2), 3, at_ms(30));
  const std::set<uint32_t> gone{2};
  auto filed = [&](uint32_t call, const SharedMediaSession*) { return !gone.contains(call); };

  EXPECT_EQ(board.due(at_ms(25), filed), std::vector<uint32_t>{1});
  // Refused once, the entry is gone even for a reader that would accept it.
  auto all = [](uint32_t, const SharedMediaSession*) { return true; };
  EXPECT_EQ(board.due(at_ms(25), all), std::vector<uint32_t>{1});
  EXPECT_EQ(board.earliest(all), at_ms(10));
}

}  // namespace
}  // namespace tovrek::engine
