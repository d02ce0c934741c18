// Comfort-noise parameters and excitation.
#include "tovrek-media/g729/comfort_noise.hpp"

#include <algorithm>

#include "tovrek-media/g729/decoder.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

namespace {

struct NoisePredictor {
  Word16 fg[2][4][M];
  NoisePredictor() {
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < M; ++j) {
        fg[0][k][j] = g729::fg[0][k][j];
        fg[1][k][j] = extract_h(L_mac(L_mult(g729::fg[0][k][j], 19660), g729::fg[1][k][j], 13107));
      }
    }
  }
};

// Sum of 12 uniform draws: a roughly Gaussian value.
Word16 gauss(Word16& seed) {
  Word32 L = 0;
  for (int i = 0; i < 12; ++i) L = L_add(L, L_deposit_l(draw(seed)));
  return extract_l(L_shr(L, 7));
}

Word16 bisection_sqrt(Word32 d) {
  Word16 root = 0;
  for (Word16 step = 0x4000; step >= 2; step = static_cast<Word16>(step >> 1)) {
    const Word16 t = add(root, step);
    if (L_mult(t, t) <= d) root = t;
  }
  return root;
}

}  // namespace

const Word16 (&noise_fg())[2][4][M] {
  static const NoisePredictor table;
  return table.fg;
}

Lsf sid_lsf_decode(Word16 mode, Word16 first, Word16 second, LsfQuantizerMemory& mem) {
  const int m = mode & 1;
  const int c1 = PtrTab_1[first & 31];
  const int lo = PtrTab_2[0][second & 15];
  const int hi = PtrTab_2[1][second & 15];
  Lsf r{};
  for (int j = 0; j < 5; ++j) r[j] = add(lspcb1[c1][j], lspcb2[lo][j]);
  for (int j = 5; j < M; ++j) r[j] = add(lspcb1[c1][j], lspcb2[hi][j]);
  lsf_expand(r, 10);
  const auto& nfg = noise_fg();
  Lsf lsf{};
  for (int j = 0; j < M; ++j) {
    Word32 L = L_mult(r[j], noise_fg_sum[m][j]);
    for (int k = 0; k < 4; ++k) L = L_mac(L, mem.residuals[k][j], nfg[m][k][j]);
    lsf[j] = extract_h(L);
  }
  mem.push(r);
  lsf_stability(lsf);
  return lsf;
}

SidEnergy quantize_sid_energy(Word32 x, Word16 s) {
  Word16 exponent = 0, fraction = 0;
  Log2(x, exponent, fraction);
  const Word16 e = add(shl(sub(exponent, s), 10), mult_r(fraction, 1024));
  if (e <= -2721) return {0, -12};
  if (e > 22111) return {31, 66};
  if (e <= 4762) {
    Word16 index = mult(add(e, 3401), 24);
    if (index < 1) index = 1;
    return {index, static_cast<Word16>(4 * index - 8)};
  }
  Word16 index = sub(shr(mult(sub(e, 340), 193), 2), 1);
  if (index < 6) index = 6;
  return {index, static_cast<Word16>(2 * index + 4)};
}

void update_taming(TamingMemory& memory, Word16 gain, Word16 lag) {
  auto step = [&](Word32 v) { return L_add(16384, L_shl(Mpy_32_16(v, gain), 1)); };
  Word32 worst = -1;
  if (lag < L_SUBFR) {
    const Word32 t1 = step(memory[0]);
    const Word32 t2 = step(t1);
    worst = std::max({worst, t1, t2});
  } else {
    const int z1 = (lag - 40) / 40;
    const int z2 = (lag - 1) / 40;
    for (int i = z1; i <= z2 && i < 4; ++i) worst = std::max(worst, step(memory[i]));
  }
  for (int k = 3; k > 0; --k) memory[k] = memory[k - 1];
  memory[0] = worst;
}

void comfort_noise_excitation(Word16 G, std::span<Word16, EXC_SIZE> exc, Word16& seed, TamingMemory* taming) {
  if (G == 0) {
    std::fill(exc.begin() + EXC_HISTORY, exc.end(), Word16{0});
    if (taming) {
      update_taming(*taming, 0, L_SUBFR + 1);
      update_taming(*taming, 0, L_SUBFR + 1);
    }
    return;
  }
  for (int sf = 0; sf < 2; ++sf) {
    const int pos = EXC_HISTORY + L_SUBFR * sf;
    Word16* cur = &exc[pos];

    // a. Random lag, pulses and pitch gain.
    Word16 r = draw(seed);
    int frac = (r & 3) - 1;
    if (frac == 2) frac = 0;
    const int T = ((r >> 2) & 63) + 40;
    int pulse[4], sign[4];
    pulse[0] = 5 * ((r >> 8) & 7);
    sign[0] = (r >> 11) & 1;
    pulse[1] = 5 * ((r >> 12) & 7) + 1;
    sign[1] = (r >> 15) & 1;
    r = draw(seed);
    pulse[2] = 5 * (r & 7) + 2;
    sign[2] = (r >> 3) & 1;
    pulse[3] = 5 * ((r >> 5) & 7) + 3 + ((r >> 4) & 1);
    sign[3] = (r >> 8) & 1;
    r = draw(seed);
    Word16 Gp = static_cast<Word16>(r & 0x1FFF);
    const Word16 Gp2 = shl(Gp, 1);

    // b. Gaussian part.
    Word16 g[L_SUBFR];
    Word32 E = 0;
    for (int i = 0; i < L_SUBFR; ++i) {
      g[i] = gauss(seed);
      E = L_mac(E, g[i], g[i]);
    }

    // c. Scale it to the wanted level.
    const Word32 q = Inv_sqrt(L_shr(E, 1));
    const Word16 t = add(G, mult_r(G, 19043));
    Word32 L = Mpy_32_16(q, t);
    Word16 n = norm_l(L);
    const Word16 m = extract_h(L_shl(L, n));
    n = sub(n, 14);
    for (int i = 0; i < L_SUBFR; ++i) g[i] = shr_r(mult_r(g[i], m), n);

    // d. Adaptive part.
    adaptive_codebook(exc, pos, T, frac);

    // e. Mix, and find the headroom.
    Word16 max = 0;
    for (int i = 0; i < L_SUBFR; ++i) {
      cur[i] = add(mult_r(cur[i], Gp2), g[i]);
      max = std::max(max, abs_s(cur[i]));
    }
    Word16 sh = 0;
    if (max != 0) sh = std::max<Word16>(sub(3, norm_s(max)), 0);
    Word16 sc[L_SUBFR];
    for (int i = 0; i < L_SUBFR; ++i) sc[i] = shr(cur[i], sh);

    // f. Gain of the four pulses: solve 4x^2 + 2bx + c = 0.
    Word32 E2 = 0;
    for (int i = 0; i < L_SUBFR; ++i) E2 = L_mac(E2, sc[i], sc[i]);
    Word16 b = 0;
    for (int j = 0; j < 4; ++j) b = sign[j] ? add(b, sc[pulse[j]]) : sub(b, sc[pulse[j]]);
    const Word32 k = L_mult(G, extract_l(L_shr(L_mult(G, 40), 6)));
    Word32 D = L_sub(L_shr(k, static_cast<Word16>(1 + 2 * sh)), E2);
    b = shr(b, 1);
    D = L_mac(D, b, b);
    sh = add(sh, 1);
    if (D < 0) {
      // No real root: drop the adaptive part and solve with the Gaussian part alone.
      std::copy(g, g + L_SUBFR, cur);
      const Word16 any = static_cast<Word16>(abs_s(g[pulse[0]]) | abs_s(g[pulse[1]]) | abs_s(g[pulse[2]]) |
                                             abs_s(g[pulse[3]]));
      sh = (any & 0x4000) == 0 ? 1 : 2;
      b = 0;
      for (int j = 0; j < 4; ++j) {
        const Word16 v = shr(g[pulse[j]], sh);
        b = sign[j] ? add(b, v) : sub(b, v);
      }
      D = L_shr(Mpy_32_16(k, 24576), static_cast<Word16>(2 * sh - 1));
      D = L_mac(D, b, b);
      Gp = 0;
    }
    const Word16 root = bisection_sqrt(D);
    Word16 x1 = sub(root, b);
    const Word16 x2 = negate(add(b, root));
    if (abs_s(x2) < abs_s(x1)) x1 = x2;
    Word16 gain = shr_r(x1, sub(2, sh));
    gain = std::clamp<Word16>(gain, -5000, 5000);

    // g. The pulses.
    for (int j = 0; j < 4; ++j) cur[pulse[j]] = sign[j] ? add(cur[pulse[j]], gain) : sub(cur[pulse[j]], gain);

    // h. Keep the encoder's taming memory in step.
    if (taming) update_taming(*taming, Gp, static_cast<Word16>(T));
  }
}

}  // namespace tovrek::media::g729
