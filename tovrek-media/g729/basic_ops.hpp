#pragma once
// The 16-bit fixed-point operators of G.729. Their saturation and rounding are
// part of the codec: two coders that use them give the same bits. Every
// operator has a form with a trailing `bool& overflow` that is set (never
// cleared) when the operator saturates, for the few places where the codec
// reacts to an overflow; the plain form drops the flag.
#include <cstdint>

namespace tovrek::media::g729 {

using Word16 = int16_t;
using Word32 = int32_t;

inline constexpr Word16 MAX_16 = 32767;
inline constexpr Word16 MIN_16 = -32768;
inline constexpr Word32 MAX_32 = 0x7FFFFFFF;
inline constexpr Word32 MIN_32 = static_cast<Word32>(0x80000000u);

constexpr Word16 saturate(Word32 v, bool& ov) {
  if (v > MAX_16) {
    ov = true;
    return MAX_16;
  }
  if (v < MIN_16) {
    ov = true;
    return MIN_16;
  }
  return static_cast<Word16>(v);
}

constexpr Word16 add(Word16 a, Word16 b, bool& ov) { return saturate(Word32{a} + b, ov); }
constexpr Word16 sub(Word16 a, Word16 b, bool& ov) { return saturate(Word32{a} - b, ov); }
constexpr Word16 abs_s(Word16 a) { return a == MIN_16 ? MAX_16 : static_cast<Word16>(a < 0 ? -a : a); }
constexpr Word16 negate(Word16 a) { return a == MIN_16 ? MAX_16 : static_cast<Word16>(-a); }
constexpr Word16 extract_h(Word32 L) { return static_cast<Word16>(L >> 16); }
constexpr Word16 extract_l(Word32 L) { return static_cast<Word16>(L); }
constexpr Word32 L_deposit_h(Word16 a) { return static_cast<Word32>(static_cast<uint32_t>(a) << 16); }
constexpr Word32 L_deposit_l(Word16 a) { return a; }

constexpr Word16 shl(Word16 a, Word16 n, bool& ov);
constexpr Word16 shr(Word16 a, Word16 n, bool& ov) {
  if (n < 0) return shl(a, static_cast<Word16>(-n), ov);
  if (n >= 15) return a < 0 ? -1 : 0;
  return static_cast<Word16>(a >> n);
}
constexpr Word16 shl(Word16 a, Word16 n, bool& ov) {
  if (n < 0) return shr(a, static_cast<Word16>(-n), ov);
  if (a == 0) return 0;
  if (n > 15) {
    ov = true;
    return a > 0 ? MAX_16 : MIN_16;
  }
  Word32 r = Word32{a} * (Word32{1} << n);
  if (r != static_cast<Word16>(r)) {
    ov = true;
    return a > 0 ? MAX_16 : MIN_16;
  }
  return static_cast<Word16>(r);
}
constexpr Word16 shr_r(Word16 a, Word16 n, bool& ov) {
  if (n > 15) return 0;
  Word16 r = shr(a, n, ov);
  if (n > 0 && (a & (1 << (n - 1))) != 0) r = static_cast<Word16>(r + 1);
  return r;
}

constexpr Word16 mult(Word16 a, Word16 b, bool& ov) { return saturate((Word32{a} * b) >> 15, ov); }
constexpr Word16 mult_r(Word16 a, Word16 b, bool& ov) { return saturate((Word32{a} * b + 16384) >> 15, ov); }

constexpr Word32 L_mult(Word16 a, Word16 b, bool& ov) {
  Word32 p = Word32{a} * b;
  if (p == 0x40000000) {
    ov = true;
    return MAX_32;
  }
  return p * 2;
}
constexpr Word32 L_add(Word32 a, Word32 b, bool& ov) {
  int64_t s = int64_t{a} + b;
  if (s > MAX_32) {
    ov = true;
    return MAX_32;
  }
  if (s < MIN_32) {
    ov = true;
    return MIN_32;
  }
  return static_cast<Word32>(s);
}
constexpr Word32 L_sub(Word32 a, Word32 b, bool& ov) {
  int64_t s = int64_t{a} - b;
  if (s > MAX_32) {
    ov = true;
    return MAX_32;
  }
  if (s < MIN_32) {
    ov = true;
    return MIN_32;
  }
  return static_cast<Word32>(s);
}
constexpr Word32 L_mac(Word32 L, Word16 a, Word16 b, bool& ov) { return L_add(L, L_mult(a, b, ov), ov); }
constexpr Word32 L_msu(Word32 L, Word16 a, Word16 b, bool& ov) { return L_sub(L, L_mult(a, b, ov), ov); }
constexpr Word32 L_negate(Word32 L) { return L == MIN_32 ? MAX_32 : -L; }

constexpr Word32 L_shl(Word32 L, Word16 n, bool& ov);
constexpr Word32 L_shr(Word32 L, Word16 n, bool& ov) {
  if (n < 0) return L_shl(L, static_cast<Word16>(-n), ov);
  if (n >= 31) return L < 0 ? -1 : 0;
  return L >> n;
}
// Saturates exactly when L * 2^n leaves 32 bits, towards L's sign.
constexpr Word32 L_shl(Word32 L, Word16 n, bool& ov) {
  if (n <= 0) return L_shr(L, static_cast<Word16>(-n), ov);
  if (n >= 31) {
    if (L == 0) return 0;
    if (n == 31 && L == -1) return MIN_32;
    ov = true;
    return L > 0 ? MAX_32 : MIN_32;
  }
  if (L > (MAX_32 >> n)) {
    ov = true;
    return MAX_32;
  }
  if (L < (MIN_32 >> n)) {
    ov = true;
    return MIN_32;
  }
  return static_cast<Word32>(static_cast<uint32_t>(L) << n);
}
constexpr Word32 L_shr_r(Word32 L, Word16 n, bool& ov) {
  if (n > 31) return 0;
  Word32 r = L_shr(L, n, ov);
  if (n > 0 && (L & (Word32{1} << (n - 1))) != 0) ++r;
  return r;
}
constexpr Word16 round(Word32 L, bool& ov) { return extract_h(L_add(L, 0x8000, ov)); }

constexpr Word16 norm_s(Word16 a) {
  if (a == 0) return 0;
  if (a == -1) return 15;
  if (a < 0) a = static_cast<Word16>(~a);
  Word16 n = 0;
  for (; a < 0x4000; ++n) a = static_cast<Word16>(a << 1);
  return n;
}
constexpr Word16 norm_l(Word32 L) {
  if (L == 0) return 0;
  if (L == -1) return 31;
  if (L < 0) L = ~L;
  Word16 n = 0;
  for (; L < 0x40000000; ++n) L <<= 1;
  return n;
}

// a/b in Q15 for 0 < a < b. Degenerate operands answer 0 rather than failing.
constexpr Word16 div_s(Word16 a, Word16 b) {
  if (a < 1 || b < 1 || a > b) return 0;
  if (a == b) return MAX_16;
  Word32 num = a, den = b;
  Word16 out = 0;
  for (int i = 0; i < 15; ++i) {
    out = static_cast<Word16>(out << 1);
    num <<= 1;
    if (num >= den) {
      num -= den;
      ++out;
    }
  }
  return out;
}

// The L_mac chain of v[i] * v[i] from a start of at least 0, with its flag.
// Its terms are never negative, so it saturates exactly when the exact sum
// passes 32 bits (-32768 squared included): a 64-bit sum that vectorises.
constexpr Word32 L_mac_squares(Word32 start, const Word16* v, int n, bool& ov) {
  int64_t sum = start;
  for (int i = 0; i < n; ++i) sum += 2 * int64_t{Word32{v[i]} * v[i]};
  if (sum > MAX_32) {
    ov = true;
    return MAX_32;
  }
  return static_cast<Word32>(sum);
}

// Plain forms: the same operators without the overflow flag.
constexpr Word16 add(Word16 a, Word16 b) { bool o = false; return add(a, b, o); }
constexpr Word16 sub(Word16 a, Word16 b) { bool o = false; return sub(a, b, o); }
constexpr Word16 shl(Word16 a, Word16 n) { bool o = false; return shl(a, n, o); }
constexpr Word16 shr(Word16 a, Word16 n) { bool o = false; return shr(a, n, o); }
constexpr Word16 shr_r(Word16 a, Word16 n) { bool o = false; return shr_r(a, n, o); }
constexpr Word16 mult(Word16 a, Word16 b) { bool o = false; return mult(a, b, o); }
constexpr Word16 mult_r(Word16 a, Word16 b) { bool o = false; return mult_r(a, b, o); }
constexpr Word32 L_mult(Word16 a, Word16 b) { bool o = false; return L_mult(a, b, o); }
constexpr Word32 L_add(Word32 a, Word32 b) { bool o = false; return L_add(a, b, o); }
constexpr Word32 L_sub(Word32 a, Word32 b) { bool o = false; return L_sub(a, b, o); }
constexpr Word32 L_mac(Word32 L, Word16 a, Word16 b) { bool o = false; return L_mac(L, a, b, o); }
constexpr Word32 L_msu(Word32 L, Word16 a, Word16 b) { bool o = false; return L_msu(L, a, b, o); }
constexpr Word32 L_shl(Word32 L, Word16 n) { bool o = false; return L_shl(L, n, o); }
constexpr Word32 L_shr(Word32 L, Word16 n) { bool o = false; return L_shr(L, n, o); }
constexpr Word32 L_shr_r(Word32 L, Word16 n) { bool o = false; return L_shr_r(L, n, o); }
constexpr Word16 round(Word32 L) { bool o = false; return round(L, o); }
constexpr Word32 L_mac_squares(Word32 start, const Word16* v, int n) {
  bool o = false;
  return L_mac_squares(start, v, n, o);
}

// Double precision: L = (hi << 16) + (lo << 1), lo in 0..32767.
constexpr void L_Extract(Word32 L, Word16& hi, Word16& lo) {
  hi = extract_h(L);
  lo = extract_l(L_msu(L_shr(L, 1), hi, 16384));
}
constexpr Word32 L_Comp(Word16 hi, Word16 lo) { return L_mac(L_deposit_h(hi), lo, 1); }
constexpr Word32 Mpy_32(Word16 hi1, Word16 lo1, Word16 hi2, Word16 lo2) {
  Word32 L = L_mult(hi1, hi2);
  L = L_mac(L, mult(hi1, lo2), 1);
  return L_mac(L, mult(lo1, hi2), 1);
}
constexpr Word32 Mpy_32_16(Word16 hi, Word16 lo, Word16 n) {
  Word32 L = L_mult(hi, n);
  return L_mac(L, mult(lo, n), 1);
}
// The 32-bit value L times n, through its double-precision pair.
constexpr Word32 Mpy_32_16(Word32 L, Word16 n) {
  Word16 hi = 0, lo = 0;
  L_Extract(L, hi, lo);
  return Mpy_32_16(hi, lo, n);
}

Word32 Div_32(Word32 L_num, Word16 denom_hi, Word16 denom_lo);
void Log2(Word32 L, Word16& exponent, Word16& fraction);
Word32 Pow2(Word16 exponent, Word16 fraction);
Word32 Inv_sqrt(Word32 L);

}  // namespace tovrek::media::g729
