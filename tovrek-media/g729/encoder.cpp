// The encoder's frame coder: pre-processing, LP analysis, the Annex B
// decision, the speech-frame path and the packing of the 80 bits.
#include "tovrek-media/g729/encoder.hpp"

#include <algorithm>

#include "tovrek-media/g729/decoder.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

G729Encoder::G729Encoder(bool annex_b) {
  if (annex_b) {
    past_vad = 1;
    ppast_vad = 1;
  } else {
    past_vad = 2;
  }
}

namespace {

class BitWriter {
 public:
  explicit BitWriter(std::array<uint8_t, 10>& out) : out_(out) {}
  void put(Word16 value, int width) {
    for (int i = width - 1; i >= 0; --i, ++pos_) {
      if ((value >> i) & 1) out_[static_cast<std::size_t>(pos_ / 8)] |= static_cast<uint8_t>(0x80 >> (pos_ % 8));
    }
  }

 private:
  std::array<uint8_t, 10>& out_;
  int pos_ = 0;
};

}  // namespace

std::array<uint8_t, 10> pack_speech_frame(const SpeechParams& p) {
  std::array<uint8_t, 10> out{};
  BitWriter w(out);
  w.put(p.L0, 1);
  w.put(p.L1, 7);
  w.put(p.L2, 5);
  w.put(p.L3, 5);
  w.put(p.P1, 8);
  w.put(p.P0, 1);
  w.put(p.C1, 13);
  w.put(p.S1, 4);
  w.put(p.GA1, 3);
  w.put(p.GB1, 4);
  w.put(p.P2, 5);
  w.put(p.C2, 13);
  w.put(p.S2, 4);
  w.put(p.GA2, 3);
  w.put(p.GB2, 4);
  return out;
}

G729EncodedFrame G729Encoder::encode_frame(std::span<const Word16, L_FRAME> pcm) {
  // The history and the 140 Hz high-pass that also halves the signal.
  std::copy(speech.begin() + L_FRAME, speech.end(), speech.begin());
  Word16* x = speech.data() + (L_WINDOW - L_FRAME);
  for (int i = 0; i < L_FRAME; ++i) {
    const Word16 x0 = pcm[static_cast<std::size_t>(i)];
    Word32 acc = L_add(Mpy_32_16(pp_y1, 7807), Mpy_32_16(pp_y2, -3733));
    acc = L_mac(acc, x0, 1899);
    acc = L_mac(acc, pp_x1, -3798);
    acc = L_mac(acc, pp_x2, 1899);
    acc = L_shl(acc, 3);
    x[i] = round(acc);
    pp_y2 = pp_y1;
    pp_y1 = acc;
    pp_x2 = pp_x1;
    pp_x1 = x0;
  }

  // Linear prediction: the windowed autocorrelation, Levinson's recursion and the LSP form.
  Autocorrelation r = autocorrelation(speech);
  const std::array<Word16, 13> unwindowed = r.r_h;
  lag_window(r);
  const LevinsonResult lev = levinson(r.r_h.data(), r.r_l.data(), levinson_memory);
  const Lsf lsp = lpc_to_lsp(lev.a, previous_lsp);

  if (!annex_b()) return code_speech(lsp);

  // The voice activity decision and, for silence, the DTX frame.
  frame_counter = frame_counter == MAX_16 ? Word16{256} : static_cast<Word16>(frame_counter + 1);
  const Lsf lsf = lsp_to_normalised_lsf(lsp);
  const uint8_t decision =
      vad_decide(vad, VadInput{lev.rc2, lsf, r.r_h, r.r_l, r.exponent, speech, frame_counter, past_vad, ppast_vad});
  dtx_update_history(dtx, unwindowed, r.exponent, decision);
  const uint8_t previous = past_vad;
  ppast_vad = past_vad;
  past_vad = decision;
  if (decision == 0) return code_noise(previous);
  return code_speech(lsp);
}

G729EncodedFrame G729Encoder::code_speech(const Lsf& lsp) {
  seed = 11111;
  previous_lsp = lsp;
  const LspQuantized q = lsp_quantize(lsf_memory, lsp);
  const std::array<LpFilter, 2> aq = lsp_interpolate(previous_lsp_q, q.lsp_q);
  const std::array<LpFilter, 2> ap{weight_filter(aq[0]), weight_filter(aq[1])};

  // Residual and weighted speech of the frame.
  for (int s = 0; s < 2; ++s) {
    Word16* res = &excitation[static_cast<std::size_t>(EXC_HISTORY + L_SUBFR * s)];
    residual_filter(aq[s], speech, static_cast<std::size_t>(120 + L_SUBFR * s), res);
    LpFilter ap1{};
    ap1[0] = 4096;
    for (int k = 1; k <= M; ++k) ap1[k] = sub(ap[s][k], mult(ap[s][k - 1], 22938));
    Word16* w = &weighted[static_cast<std::size_t>(PIT_MAX + L_SUBFR * s)];
    synthesis_filter(ap1, res, L_SUBFR, weight_memory.data(), w);
    std::copy(w + L_SUBFR - M, w + L_SUBFR, weight_memory.begin());
  }
  const Word16 t_op = open_loop_pitch(weighted);
  Word16 t0_min = std::max<Word16>(sub(t_op, 3), PIT_MIN);
  Word16 t0_max = add(t0_min, 6);
  if (t0_max > PIT_MAX) {
    t0_max = PIT_MAX;
    t0_min = PIT_MAX - 6;
  }
  const SubframeIndices s1 = search_subframe(*this, 0, ap[0], t0_min, t0_max);
  const SubframeIndices s2 = search_subframe(*this, 1, ap[1], t0_min, t0_max);

  std::copy(excitation.begin() + L_FRAME, excitation.end(), excitation.begin());
  std::copy(weighted.begin() + L_FRAME, weighted.end(), weighted.begin());

  G729EncodedFrame out;
  out.kind = G729EncodedFrame::Kind::Speech;
  out.payload = pack_speech_frame({q.L0, q.L1, q.L2, q.L3, s1.lag_index, s1.parity, s1.C, s1.S, s1.GA, s1.GB,
                                   s2.lag_index, s2.C, s2.S, s2.GA, s2.GB});
  return out;
}

std::size_t g729_encode_frames(G729Encoder& enc, std::span<const Word16> pcm, std::span<uint8_t> out) {
  const std::size_t n = std::min(out.size() / speech_frame_bytes, pcm.size() / frame_samples);
  std::size_t written = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const G729EncodedFrame f = enc.encode_frame(pcm.subspan(i * frame_samples).first<L_FRAME>());
    const auto bytes = f.bytes();
    if (written + bytes.size() > out.size()) continue;
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(written));
    written += bytes.size();
  }
  return written;
}

}  // namespace tovrek::media::g729
