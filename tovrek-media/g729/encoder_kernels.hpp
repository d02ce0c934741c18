#pragma once
// Routines only the G.729 encoder needs: LP analysis, the LSP quantiser's
// weights and second-stage search, the fixed-codebook pulse-pair searches,
// the gain quantiser's aligned differences and the Annex B filter tests.
#include <array>
#include <cstdint>

#include "tovrek-media/g729/kernels.hpp"

namespace tovrek::media::g729 {

// The last stable LP filter and its second reflection coefficient.
struct LevinsonMemory {
  LpFilter a{4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Word16 rc2 = 0;
};

struct LevinsonResult {
  LpFilter a;
  Word16 rc2;
  bool computed;   // false: unstable, the memory's filter
  Word16 error;    // prediction error, when computed
};
// r: r[0..10] as high and low halves.
LevinsonResult levinson(const Word16* r_h, const Word16* r_l, LevinsonMemory& mem);

// 11 autocorrelation values and their exponent.
struct AutocorrelationRecord {
  std::array<Word16, MP1> r{};
  Word16 exponent = 0;
};
AutocorrelationRecord sum_autocorrelations(const AutocorrelationRecord* records, int n);
AutocorrelationRecord lpc_autocorrelation(const LpFilter& a);
bool filter_distance_exceeds(const AutocorrelationRecord& reference, const std::array<Word16, MP1>& acf,
                             Word16 alpha, Word16 threshold);

using Subframe = std::array<Word16, L_SUBFR>;
Subframe target_correlation(const Word16* h, const Word16* x);

Word16 lsp_search_half(const Lsf& buf, const Lsf& w, int offset);
Lsf lsf_weights(const Lsf& lsf);

struct Mantissa {
  Word16 m;
  Word16 exponent;
};
// a·2^-ea - b·2^-eb, each first shifted right by s, normalised.
Mantissa aligned_difference(Word32 a, Word16 ea, Word32 b, Word16 eb, Word16 s);

// Fixed-codebook search inputs: |correlations| and the signed correlation matrix.
struct PulseSearchData {
  Subframe dn{};
  std::array<std::array<Word16, L_SUBFR>, L_SUBFR> rr{};
};
struct PairResult {
  int p, q;
  Word16 sq, alp;
  Word16 ps = 0;  // correlation sum of the pair (first search only)
};
PairResult pulse_pair_search_first(const PulseSearchData& d, int track_a, int track_b);
PairResult pulse_pair_search_second(const PulseSearchData& d, const PairResult& first, int track_c, int track_d);

}  // namespace tovrek::media::g729
