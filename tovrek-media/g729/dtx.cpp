// Annex B discontinuous transmission: the autocorrelation history, the SID
// decision, the SID coder and the encoder's own comfort-noise excitation that
// keeps its memories in step with the decoder's.
#include <algorithm>

#include "tovrek-media/g729/encoder.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

namespace {

void push_sum(DtxState& st) {
  st.sum_acf[2] = st.sum_acf[1];
  st.sum_acf[1] = st.sum_acf[0];
  st.sum_acf[0] = sum_autocorrelations(st.acf.data(), 2);
}

const LpFilter unit_filter{4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

void dtx_update_history(DtxState& st, const std::array<Word16, 13>& r_h, Word16 exponent, uint8_t decision) {
  st.acf[1] = st.acf[0];
  std::copy(r_h.begin(), r_h.begin() + MP1, st.acf[0].r.begin());
  st.acf[0].exponent = negate(add(16, exponent));
  st.frame_position = static_cast<Word16>(st.frame_position + 1);
  if (st.frame_position == 2) {
    st.frame_position = 0;
    if (decision != 0) push_sum(st);
  }
}

SidLsf sid_lsf_quantize(LsfQuantizerMemory& mem, const Lsf& lsp) {
  Lsf lsf = lsp_to_lsf_q13(lsp);
  if (lsf[0] < 41) lsf[0] = 41;
  for (int i = 0; i < M - 1; ++i) {
    if (sub(lsf[i + 1], lsf[i]) < 642) lsf[i + 1] = add(lsf[i], 642);
  }
  if (lsf[M - 1] > 25682) lsf[M - 1] = 25682;
  if (lsf[M - 1] < lsf[M - 2]) lsf[M - 2] = sub(lsf[M - 1], 321);
  const Lsf w = lsf_weights(lsf);
  const auto& nfg = noise_fg();
  Lsf res[2];
  for (int p = 0; p < 2; ++p) res[p] = lsf_prediction_residual(mem, lsf, static_cast<Word16>(p), nfg, noise_fg_sum_inv);

  // First stage: four candidates.
  Word16 dist[2][32];
  for (int p = 0; p < 2; ++p) {
    for (int m = 0; m < 32; ++m) {
      Word32 L = 0;
      for (int l = 0; l < M; ++l) {
        const Word16 t = sub(res[p][l], lspcb1[PtrTab_1[m]][l]);
        L = L_mac(L, t, t);
      }
      dist[p][m] = mult(extract_h(L), Mp[p]);
    }
  }
  struct Candidate {
    int p, m;
  };
  Candidate cand[4];
  for (int c = 0; c < 4; ++c) {
    Candidate best{0, 0};
    Word16 bd = dist[0][0];
    for (int p = 0; p < 2; ++p) {
      for (int m = 0; m < 32; ++m) {
        if (dist[p][m] < bd) {
          bd = dist[p][m];
          best = {p, m};
        }
      }
    }
    cand[c] = best;
    dist[best.p][best.m] = MAX_16;
  }

  // Second stage.
  int win = 0, win_m = 0;
  Word16 win_d = 0;
  bool any = false;
  for (int c = 0; c < 4; ++c) {
    const int p = cand[c].p;
    const Word16* l1 = lspcb1[PtrTab_1[cand[c].m]];
    for (int m = 0; m < 16; ++m) {
      Word32 L = 0;
      for (int l = 0; l < M; ++l) {
        const Word16 second = l < 5 ? lspcb2[PtrTab_2[0][m]][l] : lspcb2[PtrTab_2[1][m]][l];
        const Word16 t2 = sub(sub(res[p][l], l1[l]), second);
        const Word16 ww = mult(extract_h(L_shl(L_mult(noise_fg_sum[p][l], noise_fg_sum[p][l]), 2)), w[l]);
        const Word16 t1 = extract_h(L_shl(L_mult(ww, t2), 3));
        L = L_mac(L, t1, t2);
      }
      const Word16 d = extract_h(L);
      if (!any || d < win_d) {
        any = true;
        win_d = d;
        win = c;
        win_m = m;
      }
    }
  }
  SidLsf out{};
  out.L0 = static_cast<Word16>(cand[win].p);
  out.L1 = static_cast<Word16>(cand[win].m);
  out.L2 = static_cast<Word16>(win_m);
  out.lsp_q = lsf_to_lsp(sid_lsf_decode(out.L0, out.L1, out.L2, mem));
  return out;
}

G729EncodedFrame G729Encoder::code_noise(uint8_t previous_vad) {
  const bool past_speech = previous_vad != 0;
  DtxState& st = dtx;
  // This frame's filter and residual energy.
  st.energy[1] = st.energy[0];
  st.energy_shift[1] = st.energy_shift[0];
  const AutocorrelationRecord cur = sum_autocorrelations(st.acf.data(), 2);
  st.energy_shift[0] = cur.exponent;
  LpFilter cur_filter = levinson_memory.a;
  if (cur.r[0] == 0) {
    st.energy[0] = 0;
  } else {
    const Word16 zero[MP1]{};
    const LevinsonResult lev = levinson(cur.r.data(), zero, levinson_memory);
    cur_filter = lev.a;
    if (lev.computed) st.energy[0] = lev.error;
  }

  // The energy, quantised.
  st.energies_in_use = past_speech ? Word16{1} : std::min<Word16>(static_cast<Word16>(st.energies_in_use + 1), 2);
  const int n = st.energies_in_use;
  static constexpr Word16 margin[3] = {0, 0, 1};
  static constexpr Word16 factor[3] = {410, 26, 13};
  Word16 s = st.energy_shift[0];
  for (int i = 1; i < n; ++i) s = std::min(s, st.energy_shift[static_cast<std::size_t>(i)]);
  s = add(s, static_cast<Word16>(16 - margin[n]));
  Word32 L = 0;
  for (int i = 0; i < n; ++i) {
    L = L_add(L, L_shl(L_deposit_l(st.energy[static_cast<std::size_t>(i)]),
                       sub(s, st.energy_shift[static_cast<std::size_t>(i)])));
  }
  L = Mpy_32_16(L, factor[n]);
  const SidEnergy q = quantize_sid_energy(L, s);

  // Whether this frame sends a SID.
  bool send = false;
  if (past_speech) {
    send = true;
    st.count_fr0 = 0;
  } else {
    if (filter_distance_exceeds(st.reference, cur.r, st.energy[0], 4855)) st.change = 1;
    if (abs_s(sub(st.sid_energy, q.energy)) > 2) st.change = 1;
    st.count_fr0 = add(st.count_fr0, 1);
    if (st.count_fr0 >= 3) {
      send = st.change != 0;
      st.count_fr0 = 3;
    }
  }

  G729EncodedFrame out;
  out.kind = G729EncodedFrame::Kind::NoTransmission;
  if (send) {
    // The SID frame.
    st.count_fr0 = 0;
    st.change = 0;
    const AutocorrelationRecord past = sum_autocorrelations(st.sum_acf.data(), 3);
    LpFilter past_filter = unit_filter;
    if (past.r[0] != 0) {
      const Word16 zero[MP1]{};
      past_filter = levinson(past.r.data(), zero, levinson_memory).a;
    }
    st.reference = lpc_autocorrelation(past_filter);
    const LpFilter* described = &past_filter;
    if (filter_distance_exceeds(st.reference, cur.r, st.energy[0], 3161)) {
      described = &cur_filter;
      st.reference = lpc_autocorrelation(cur_filter);
    }
    const Lsf lsp = lpc_to_lsp(*described, previous_lsp_q);
    const SidLsf sid = sid_lsf_quantize(lsf_memory, lsp);
    st.sid_lsp = sid.lsp_q;
    st.sid_energy = q.energy;
    st.sid_gain = tab_Sidgain[q.index];
    const uint16_t word = static_cast<uint16_t>(sid.L0 << 15 | sid.L1 << 10 | sid.L2 << 6 | q.index << 1);
    out.kind = G729EncodedFrame::Kind::Sid;
    out.payload[0] = static_cast<uint8_t>(word >> 8);
    out.payload[1] = static_cast<uint8_t>(word & 0xFF);
  }

  // The comfort-noise excitation.
  st.cur_gain = past_speech ? st.sid_gain : add(mult_r(st.cur_gain, 28672), mult_r(st.sid_gain, 4096));
  comfort_noise_excitation(st.cur_gain, excitation, seed, &taming);

  // The filters of the two subframes.
  const std::array<LpFilter, 2> aq = lsp_interpolate(previous_lsp_q, st.sid_lsp);

  // The sum history, kept on the second frame of a pair.
  if (st.frame_position == 0) push_sum(st);

  // The memories for the next frame.
  update_noise_memories(aq);
  return out;
}

void G729Encoder::update_noise_memories(const std::array<LpFilter, 2>& aq) {
  for (int s = 0; s < 2; ++s) {
    Word16 res[L_SUBFR];
    residual_filter(aq[s], speech, static_cast<std::size_t>(120 + L_SUBFR * s), res);
    const LpFilter ap = weight_filter(aq[s]);
    LpFilter ap1{};
    ap1[0] = 4096;
    for (int k = 1; k <= M; ++k) ap1[k] = sub(ap[k], mult(ap[k - 1], 22938));
    Word16* w = &weighted[static_cast<std::size_t>(PIT_MAX + L_SUBFR * s)];
    synthesis_filter(ap1, res, L_SUBFR, weight_memory.data(), w);
    std::copy(w + L_SUBFR - M, w + L_SUBFR, weight_memory.begin());
    const Word16* exc = &excitation[static_cast<std::size_t>(EXC_HISTORY + L_SUBFR * s)];
    Word16 err[L_SUBFR], y[L_SUBFR];
    for (int i = 0; i < L_SUBFR; ++i) err[i] = sub(res[i], exc[i]);
    synthesis_filter(ap, err, L_SUBFR, target_memory.data(), y);
    std::copy(y + L_SUBFR - M, y + L_SUBFR, target_memory.begin());
  }
  sharp = 3277;
  std::copy(excitation.begin() + L_FRAME, excitation.end(), excitation.begin());
  std::copy(weighted.begin() + L_FRAME, weighted.end(), weighted.begin());
}

}  // namespace tovrek::media::g729
