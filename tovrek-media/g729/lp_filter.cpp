// LP synthesis and residual filters.
#include <algorithm>
#include <stdexcept>

#include "tovrek-media/g729/kernels.hpp"

namespace tovrek::media::g729 {
namespace {

int magnitude(Word16 v) { return v < 0 ? -int{v} : int{v}; }

int magnitude_sum(const LpFilter& a) {
  int sum = 0;
  for (Word16 c : a) sum += magnitude(c);
  return sum;
}

// Whether a chain of L_mult/L_mac/L_msu over coefficients whose magnitudes sum
// to `coefficients` and values of magnitude at most `values` cannot saturate:
// no partial sum reaches 2^31 and no product is -32768 * -32768. The plain
// 32-bit sum then equals the saturating chain.
bool chain_fits(int coefficients, int values) { return 2 * int64_t{coefficients} * values <= MAX_32; }

}  // namespace

bool synthesis_filter(const LpFilter& a, const Word16* x, int n, const Word16* mem, Word16* y) {
  if (n < 0 || n > L_FRAME) throw std::logic_error("synthesis_filter: length above one frame");
  // The memory and the outputs side by side, so every tap reads one array.
  Word16 buf[M + L_FRAME];
  std::copy(mem, mem + M, buf);
  bool ov = false;
  const int coefficients = magnitude_sum(a);
  const bool plain_products = std::find(a.begin(), a.end(), MIN_16) == a.end();
  // The largest magnitude in the memory and the outputs so far bounds every
  // value a tap reads.
  int largest = 0;
  for (int j = 0; j < M; ++j) largest = std::max(largest, magnitude(buf[j]));
  // The taps in reverse: reversed[k] meets buf[i + k], so a plain sum reads
  // both arrays forwards (a loop the compiler vectorises).
  Word16 reversed[M];
  for (int k = 0; k < M; ++k) reversed[k] = a[static_cast<std::size_t>(M - k)];
  for (int i = 0; i < n; ++i) {
    const Word16* past = &buf[M + i];
    Word32 s;
    if (chain_fits(coefficients, std::max(largest, magnitude(x[i])))) {
      const Word16* window = &buf[i];
      Word32 taps = 0;
      for (int k = 0; k < M; ++k) taps += Word32{reversed[k]} * window[k];
      s = (Word32{x[i]} * a[0] - taps) * 2;
    } else {
      // Wrapping 32-bit steps that note an overflow: with no coefficient at
      // -32768 every doubled product fits, and while no step wraps the sum is
      // the saturating chain's. Only a step that wraps needs the chain.
      bool wrapped = !plain_products;
      Word32 acc = 2 * (Word32{x[i]} * a[0]);
      for (int j = 1; j <= M; ++j) wrapped |= __builtin_sub_overflow(acc, 2 * (Word32{a[j]} * past[-j]), &acc);
      if (wrapped) {
        s = L_mult(x[i], a[0], ov);
        for (int j = 1; j <= M; ++j) s = L_msu(s, a[j], past[-j], ov);
      } else {
        s = acc;
      }
    }
    s = L_shl(s, 3, ov);
    buf[M + i] = round(s, ov);
    largest = std::max(largest, magnitude(buf[M + i]));
  }
  std::copy(buf + M, buf + M + n, y);
  return ov;
}

void residual_filter(const LpFilter& a, std::span<const Word16> x, std::size_t first, Word16* y) {
  if (first >= M && first + L_SUBFR <= x.size()) {
    const Word16* p = x.data() + first;
    int largest = 0;
    for (int k = -M; k < L_SUBFR; ++k) largest = std::max(largest, magnitude(p[k]));
    if (chain_fits(magnitude_sum(a), largest)) {
      // reversed[k] meets p[n - M + k]: both read forwards.
      Word16 reversed[MP1];
      for (int k = 0; k <= M; ++k) reversed[k] = a[static_cast<std::size_t>(M - k)];
      for (int n = 0; n < L_SUBFR; ++n) {
        const Word16* window = p + n - M;
        Word32 acc = 0;
        for (int k = 0; k <= M; ++k) acc += Word32{reversed[k]} * window[k];
        y[n] = round(L_shl(acc * 2, 3));
      }
      return;
    }
    for (int n = 0; n < L_SUBFR; ++n) {
      Word32 s = L_mult(p[n], a[0]);
      for (int j = 1; j <= M; ++j) s = L_mac(s, a[j], p[n - j]);
      y[n] = round(L_shl(s, 3));
    }
    return;
  }
  for (std::size_t n = 0; n < L_SUBFR; ++n) {
    std::size_t k = first + n;
    Word16 cur = k < x.size() ? x[k] : Word16{0};
    Word32 s = L_mult(cur, a[0]);
    for (std::size_t j = 1; j <= M; ++j) {
      Word16 v = (k >= j && k - j < x.size()) ? x[k - j] : Word16{0};
      s = L_mac(s, a[j], v);
    }
    y[n] = round(L_shl(s, 3));
  }
}

}  // namespace tovrek::media::g729
