// LP synthesis and residual filters.
#include <algorithm>
#include <stdexcept>

#include "tovrek-media/g729/kernels.hpp"

namespace tovrek::media::g729 {

bool synthesis_filter(const LpFilter& a, const Word16* x, int n, const Word16* mem, Word16* y) {
  if (n < 0 || n > L_FRAME) throw std::logic_error("synthesis_filter: length above one frame");
  // The memory and the outputs side by side, so every tap reads one array.
  Word16 buf[M + L_FRAME];
  std::copy(mem, mem + M, buf);
  bool ov = false;
  for (int i = 0; i < n; ++i) {
    Word32 s = L_mult(x[i], a[0], ov);
    const Word16* past = &buf[M + i];
    for (int j = 1; j <= M; ++j) s = L_msu(s, a[j], past[-j], ov);
    s = L_shl(s, 3, ov);
    buf[M + i] = round(s, ov);
  }
  std::copy(buf + M, buf + M + n, y);
  return ov;
}

void residual_filter(const LpFilter& a, std::span<const Word16> x, std::size_t first, Word16* y) {
  if (first >= M && first + L_SUBFR <= x.size()) {
    const Word16* p = x.data() + first;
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
