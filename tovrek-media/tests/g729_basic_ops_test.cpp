// Edge cases of the G.729 fixed-point operators: saturation, shifts by negative
// and large counts, normalisation of 0 and -1, and the degenerate divisions.
#include <gtest/gtest.h>

#include <cmath>

#include "tovrek-media/g729/basic_ops.hpp"

namespace g = tovrek::media::g729;
using g::Word16;
using g::Word32;

TEST(G729BasicOps, SixteenBitSaturation) {
  bool ov = false;
  EXPECT_EQ(g::mult(-32768, -32768, ov), 32767);
  EXPECT_TRUE(ov);
  ov = false;
  EXPECT_EQ(g::mult(-32768, 32767, ov), -32767);
  EXPECT_FALSE(ov);
  EXPECT_EQ(g::mult(16384, 16384), 8192);
  EXPECT_EQ(g::mult(-1, 1), -1);  // an arithmetic shift rounds towards minus infinity
  EXPECT_EQ(g::mult_r(-32768, -32768), 32767);
  EXPECT_EQ(g::mult_r(1, 16384), 1);
  EXPECT_EQ(g::add(32767, 1), 32767);
  EXPECT_EQ(g::add(-32768, -1), -32768);
  EXPECT_EQ(g::sub(-32768, 1), -32768);
  EXPECT_EQ(g::sub(32767, -1), 32767);
  EXPECT_EQ(g::abs_s(-32768), 32767);
  EXPECT_EQ(g::negate(-32768), 32767);
  EXPECT_EQ(g::negate(5), -5);
}

TEST(G729BasicOps, ThirtyTwoBitSaturation) {
  bool ov = false;
  EXPECT_EQ(g::L_mult(-32768, -32768, ov), g::MAX_32);
  EXPECT_TRUE(ov);
  EXPECT_EQ(g::L_mult(-32768, 32767), -2147418112);
  EXPECT_EQ(g::L_add(g::MAX_32, 1), g::MAX_32);
  EXPECT_EQ(g::L_sub(g::MIN_32, 1), g::MIN_32);
  EXPECT_EQ(g::L_mac(g::MAX_32 - 1, 1, 1), g::MAX_32);
  EXPECT_EQ(g::L_msu(g::MIN_32 + 1, 1, 1), g::MIN_32);
  EXPECT_EQ(g::L_negate(g::MIN_32), g::MAX_32);
  EXPECT_EQ(g::round(0x7FFF8000), 32767);
  EXPECT_EQ(g::round(0x00018000), 2);
  EXPECT_EQ(g::round(static_cast<Word32>(0xFFFF7FFF)), -1);
}

TEST(G729BasicOps, ShiftsByNegativeAndLargeCounts) {
  struct Case {
    Word16 a, n, shl, shr;
  };
  const Case cases[] = {
      {1, 15, 32767, 0},      {-1, 15, -32768, -1},   {0, 20, 0, 0},       {5, -1, 2, 10},
      {-5, -1, -3, -10},      {-32768, 15, -32768, -1}, {-32768, 16, -32768, -1},
      {20000, 1, 32767, 10000}, {-20000, 1, -32768, -10000}, {3, 0, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " by " << c.n);
    EXPECT_EQ(g::shl(c.a, c.n), c.shl);
    EXPECT_EQ(g::shr(c.a, c.n), c.shr);
  }
  EXPECT_EQ(g::shr_r(3, 1), 2);
  EXPECT_EQ(g::shr_r(-3, 1), -1);
  EXPECT_EQ(g::shr_r(5, 0), 5);
  EXPECT_EQ(g::shr_r(1000, -2), 4000);
  EXPECT_EQ(g::shr_r(-1, 16), 0);

  EXPECT_EQ(g::L_shl(0, 40), 0);
  EXPECT_EQ(g::L_shl(1, 40), g::MAX_32);
  EXPECT_EQ(g::L_shl(-1, 40), g::MIN_32);
  bool ov = false;
  EXPECT_EQ(g::L_shl(0x40000000, 1, ov), g::MAX_32);
  EXPECT_TRUE(ov);
  EXPECT_EQ(g::L_shl(static_cast<Word32>(0xC0000000), 1), g::MIN_32);
  EXPECT_EQ(g::L_shl(12, -2), 3);
  EXPECT_EQ(g::L_shr(-5, 31), -1);
  EXPECT_EQ(g::L_shr(5, 40), 0);
  EXPECT_EQ(g::L_shr(1, -3), 8);
  EXPECT_EQ(g::L_shr(-8, 2), -2);
  EXPECT_EQ(g::L_shr_r(3, 1), 2);
  EXPECT_EQ(g::L_shr_r(-3, 1), -1);
  EXPECT_EQ(g::L_shr_r(g::MAX_32, 32), 0);
}

TEST(G729BasicOps, Normalisation) {
  EXPECT_EQ(g::norm_s(0), 0);
  EXPECT_EQ(g::norm_s(-1), 15);
  EXPECT_EQ(g::norm_s(1), 14);
  EXPECT_EQ(g::norm_s(-32768), 0);
  EXPECT_EQ(g::norm_s(16384), 0);
  EXPECT_EQ(g::norm_s(-16384), 1);
  EXPECT_EQ(g::norm_l(0), 0);
  EXPECT_EQ(g::norm_l(-1), 31);
  EXPECT_EQ(g::norm_l(1), 30);
  EXPECT_EQ(g::norm_l(g::MIN_32), 0);
  EXPECT_EQ(g::norm_l(0x40000000), 0);
}

TEST(G729BasicOps, Division) {
  EXPECT_EQ(g::div_s(5, 3), 0);
  EXPECT_EQ(g::div_s(3, 3), 32767);
  EXPECT_EQ(g::div_s(1, 2), 16384);
  EXPECT_EQ(g::div_s(1, 3), 10922);
  EXPECT_EQ(g::div_s(0, 5), 0);
  EXPECT_EQ(g::div_s(1, 0), 0);
  EXPECT_EQ(g::div_s(-1, 5), 0);
  EXPECT_EQ(g::div_s(0, 0), 0);
  // 0.25 / 0.5 in Q31
  Word16 hi = 0, lo = 0;
  g::L_Extract(0x40000000, hi, lo);
  EXPECT_NEAR(g::Div_32(0x20000000, hi, lo), 0x40000000, 1 << 16);
}

TEST(G729BasicOps, DoublePrecision) {
  for (Word32 L : {Word32{0}, Word32{1}, Word32{-2}, Word32{0x12345678}, g::MAX_32 - 1, g::MIN_32}) {
    Word16 hi = 0, lo = 0;
    g::L_Extract(L, hi, lo);
    EXPECT_GE(lo, 0);
    EXPECT_EQ(g::L_Comp(hi, lo), L & ~1);
  }
  Word16 hi = 0, lo = 0;
  g::L_Extract(0x40000000, hi, lo);
  EXPECT_EQ(g::Mpy_32_16(hi, lo, 16384), 0x20000000);
  EXPECT_EQ(g::Mpy_32(hi, lo, hi, lo), 0x20000000);
}

TEST(G729BasicOps, LogPowerAndInverseRoot) {
  Word16 e = 7, f = 7;
  g::Log2(0, e, f);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(f, 0);
  g::Log2(-10, e, f);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(f, 0);
  g::Log2(1, e, f);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(f, 0);
  g::Log2(0x40000000, e, f);
  EXPECT_EQ(e, 30);
  EXPECT_EQ(f, 0);
  g::Log2(3, e, f);
  EXPECT_EQ(e, 1);
  EXPECT_NEAR(f, (std::log2(3.0) - 1) * 32768, 4);

  EXPECT_EQ(g::Pow2(14, 0), 16384);
  EXPECT_NEAR(g::Pow2(14, 16384), 16384 * std::sqrt(2.0), 2);
  EXPECT_NEAR(g::Pow2(0, 32767), 2, 0);

  EXPECT_EQ(g::Inv_sqrt(0), 0x3FFFFFFF);
  EXPECT_EQ(g::Inv_sqrt(-5), 0x3FFFFFFF);
  EXPECT_NEAR(g::Inv_sqrt(1 << 30), 32768, 40);
  EXPECT_NEAR(g::Inv_sqrt(1 << 20), 1 << 20, 1 << 11);
}

// L_shl is defined by doubling one bit at a time, saturating at the first
// doubling that leaves 32 bits; the operator must agree for every count.
TEST(G729BasicOps, LeftShiftAgreesWithRepeatedDoubling) {
  auto doubling = [](Word32 L, int n, bool& ov) {
    for (; n > 0; --n) {
      if (L > 0x3FFFFFFF) return ov = true, g::MAX_32;
      if (L < static_cast<Word32>(0xC0000000u)) return ov = true, g::MIN_32;
      L *= 2;
    }
    return L;
  };
  const Word32 values[] = {0, 1, -1, 2, -2, 3, 0x3FFF, -0x4000, 0x1FFFFFFF, 0x20000000, -0x20000000, -0x20000001,
                           0x3FFFFFFF, 0x40000000, -0x40000000, -0x40000001, g::MAX_32, g::MIN_32, 123456789,
                           -987654321};
  for (Word32 v : values) {
    for (int n = 1; n <= 40; ++n) {
      bool want_ov = false, got_ov = false;
      const Word32 want = doubling(v, n, want_ov);
      EXPECT_EQ(g::L_shl(v, static_cast<Word16>(n), got_ov), want) << v << " << " << n;
      EXPECT_EQ(got_ov, want_ov) << v << " << " << n;
    }
  }
}
