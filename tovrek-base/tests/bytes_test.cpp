#include "tovrek-base/bytes.hpp"

#include <gtest/gtest.h>

#include "tovrek-base/hex.hpp"

namespace tovrek {
namespace {

TEST(ByteReader, ReadsBigEndianAndStopsAtTheEnd) {
  const uint8_t raw[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
  ByteReader r(raw);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0203);
  EXPECT_EQ(r.u24(), 0x040506u);
  EXPECT_EQ(r.remaining(), 4u);
  EXPECT_FALSE(r.u64().has_value());
  EXPECT_EQ(r.remaining(), 4u) << "a failed read consumes nothing";
  EXPECT_EQ(r.u32(), 0x0708090au);
  EXPECT_FALSE(r.u8().has_value());
  EXPECT_FALSE(r.bytes(1).has_value());
  EXPECT_TRUE(r.bytes(0).has_value());
}

TEST(ByteWriter, WritesBigEndianAndPatches) {
  Bytes out;
  ByteWriter w(out);
  w.u8(0xAB).u16(0).u32(0xDEADBEEF).u64(0x0102030405060708).u24(0x0A0B0C);
  w.patch_u16(1, 0x1234);
  EXPECT_EQ(hex_lower(out), "ab1234deadbeef01020304050607080a0b0c");
}

TEST(Hex, EncodesAndDecodes) {
  const uint8_t raw[] = {0x00, 0xff, 0x1a};
  EXPECT_EQ(hex_lower(raw), "00ff1a");
  EXPECT_EQ(hex_upper(raw), "00FF1A");
  EXPECT_EQ(hex_colon_upper(raw), "00:FF:1A");
  EXPECT_EQ(hex_decode("00Ff1a"), Bytes(std::begin(raw), std::end(raw)));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

}  // namespace
}  // namespace tovrek
