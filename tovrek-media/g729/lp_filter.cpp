// LP synthesis and residual filters.
#include "tovrek-media/g729/kernels.hpp"

namespace tovrek::media::g729 {

bool synthesis_filter(const LpFilter& a, const Word16* x, int n, const Word16* mem, Word16* y) {
  bool ov = false;
  for (int i = 0; i < n; ++i) {
    Word32 s = L_mult(x[i], a[0], ov);
    for (int j = 1; j <= M; ++j) {
      int k = i - j;
      Word16 past = k >= 0 ? y[k] : mem[M + k];
      s = L_msu(s, a[j], past, ov);
    }
    s = L_shl(s, 3, ov);
    y[i] = round(s, ov);
  }
  return ov;
}

void residual_filter(const LpFilter& a, std::span<const Word16> x, std::size_t first, Word16* y) {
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
