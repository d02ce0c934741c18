#include "testing/hex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovrek::testing {
namespace {

TEST(Hex, DigitsOfEitherCaseWithWhiteSpaceBetween) {
  EXPECT_EQ(hex("00ff10Ab"), (Bytes{0x00, 0xff, 0x10, 0xab}));
  EXPECT_EQ(hex(" 01 02\n\t03\r\n"), (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(hex(""), Bytes{});
  EXPECT_EQ(hex_of(Bytes{0xde, 0xad, 0x0b}), "dead0b");
}

// A typo in a vector fails the test that uses it instead of yielding fewer
// or other bytes.
TEST(Hex, ATypoInAVectorThrows) {
  for (const char* typo : {"abc", "0g", "12 3", "zz", "0x12", "12-34"}) {
    EXPECT_THROW(hex(typo), std::invalid_argument) << typo;
  }
}

}  // namespace
}  // namespace tovrek::testing
