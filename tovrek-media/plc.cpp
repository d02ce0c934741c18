#include "tovrek-media/plc.hpp"
#include "tovrek-media/floor_div.hpp"

#include <algorithm>

namespace tovrek::media {
namespace {

constexpr uint32_t kMaxPeriod = 160;
constexpr uint32_t kMinLag = 20;
constexpr uint32_t kFadeLength = 480;

int16_t clamp16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

struct Score {
  int64_t c = 0;
  int64_t e = 0;
};

// Normalised correlation of the last `window` samples with those `lag` earlier.
class LagSearch {
 public:
  LagSearch(const int16_t* x, uint32_t h, uint32_t window) : x_(x), h_(h), w_(window) {}

  std::optional<Score> score(uint32_t lag) const {
    int64_t c = 0, e = 0;
    const int16_t* recent = x_ + (h_ - w_);
    const int16_t* past = recent - lag;
    for (uint32_t i = 0; i < w_; ++i) {
      c += int64_t{recent[i]} * past[i];
      e += int64_t{past[i]} * past[i];
    }
    if (c <= 0 || e == 0) return std::nullopt;
    return Score{c, e};
  }
  static bool beats(const Score& a, const Score& b) {
    return static_cast<__int128>(a.c) * a.c * b.e > static_cast<__int128>(b.c) * b.c * a.e;
  }
  // Scores at least 231/256 of `b`.
  static bool near(const Score& a, const Score& b) {
    return static_cast<__int128>(a.c) * a.c * b.e * 256 >= static_cast<__int128>(b.c) * b.c * a.e * 231;
  }

 private:
  const int16_t* x_;
  uint32_t h_, w_;
};

struct SearchResult {
  uint32_t lag = 0;
  std::optional<Score> best;
};

// Lags first..last in increasing order; among near-equal lags the longest wins.
SearchResult search_lags(const LagSearch& s, uint32_t first, uint32_t last) {
  SearchResult r;
  for (uint32_t lag = first; lag <= last; ++lag) {
    auto sc = s.score(lag);
    if (!sc) continue;
    if (!r.best || LagSearch::beats(*sc, *r.best)) {
      r.lag = lag;
      r.best = sc;
    } else if (LagSearch::near(*sc, *r.best)) {
      r.lag = lag;
    }
  }
  return r;
}

}  // namespace

int32_t smoothstep_q15(int32_t t) {
  int64_t t2 = int64_t{t} * t >> 15;
  int64_t t3 = int64_t{t} * t2 >> 15;
  return static_cast<int32_t>(std::clamp<int64_t>(3 * t2 - 2 * t3, 0, 32768));
}

int16_t plc_next_sample(ConcealGenerator& g) {
  int64_t v = 0;
  if (g.count < kFadeLength) {
    int64_t s = g.period_buf[g.pos];
    if (g.seam_len >= 2 && g.pos < g.seam_len) {
      int32_t ramp = static_cast<int32_t>(std::clamp<int64_t>(int64_t{g.pos} * 32768 / (g.seam_len - 1), 0, 32768));
      int64_t w = smoothstep_q15(ramp);
      int64_t gain = g.prev_gain + floor_div((int64_t{g.gain} - g.prev_gain) * w, 32768);
      v = gain * s + (32768 - w) * g.delta * gain / 32768;
    } else {
      v = s * g.gain;
    }
    int64_t scale = 32768;
    if (g.count >= 448) scale = smoothstep_q15(static_cast<int32_t>((kFadeLength - g.count) * 1024));
    v = floor_div(scale * v, int64_t{1} << 30);
  }
  if (g.count != UINT32_MAX) ++g.count;
  if (++g.pos >= g.period) {
    g.pos = 0;
    g.prev_gain = g.gain;
    uint64_t c = uint64_t{g.count} + g.period / 2;
    g.gain = c <= kFadeLength ? static_cast<int32_t>((kFadeLength - c) * 32768 / kFadeLength) : 0;
  }
  return clamp16(v);
}

void Plc::update_history(std::span<const int16_t> frame) {
  const uint32_t keep = static_cast<uint32_t>(std::min<size_t>(frame.size(), kHistory));
  const int16_t* from = frame.data() + (frame.size() - keep);
  const uint32_t first = std::min<uint32_t>(keep, kHistory - history_end_);
  std::copy_n(from, first, history_.begin() + history_end_);
  std::copy_n(from + first, keep - first, history_.begin());
  const uint32_t end = history_end_ + keep;
  history_end_ = static_cast<uint16_t>(end >= kHistory ? end - kHistory : end);
  history_len_ = static_cast<uint16_t>(std::min<uint32_t>(history_len_ + keep, kHistory));
}

uint32_t Plc::linear_history(std::span<int16_t, kHistory> out) const {
  const uint32_t h = history_len_;
  const uint32_t begin = history_end_ >= h ? history_end_ - h : history_end_ + kHistory - h;
  const uint32_t first = std::min(h, kHistory - begin);
  std::copy_n(history_.begin() + begin, first, out.begin());
  std::copy_n(history_.begin(), h - first, out.begin() + first);
  return h;
}

std::vector<int16_t> Plc::history() const {
  std::array<int16_t, kHistory> linear;
  return std::vector<int16_t>(linear.begin(), linear.begin() + linear_history(linear));
}

void Plc::push_frame(std::span<int16_t> frame) {
  bool was_concealing = mode_ == Mode::Concealing;
  if (was_concealing && restart_) history_len_ = 0;
  update_history(frame);
  mode_ = Mode::Passing;
  restart_ = false;
  if (!was_concealing || frame.size() < 2) return;
  // The fade-out runs on a copy (the generator is only copied after a gap).
  ConcealGenerator fade = generator_;
  const size_t n = std::min<size_t>(frame.size(), 32);
  for (size_t i = 0; i < n; ++i) {
    int64_t c = plc_next_sample(fade);
    int64_t w = smoothstep_q15(static_cast<int32_t>(std::clamp<int64_t>(int64_t(i) * 32768 / int64_t(n - 1), 0, 32768)));
    frame[i] = clamp16(floor_div((32768 - w) * c + frame[i] * w, 32768));
  }
}

uint32_t Plc::choose_period(const int16_t* history, uint32_t h) {
  const uint32_t window = std::max(h > kMaxPeriod ? h - kMaxPeriod : 0u, kMinLag);
  const uint32_t m = window > h ? 0 : h - window;
  LagSearch search(history, h, window);

  if (m >= kMaxPeriod) {
    SearchResult r = search_lags(search, kMinLag, kMaxPeriod);
    uint32_t lag = r.best ? r.lag : kMaxPeriod;
    uint32_t divisor = 1;
    if (r.best && lag >= 40) {
      auto try_divisor = [&](uint32_t d) {
        uint32_t centre = (lag + d / 2) / d;
        for (uint32_t sub : {centre - 1, centre, centre + 1}) {
          if (sub < kMinLag) continue;
          auto sc = search.score(sub);
          if (sc && LagSearch::near(*sc, *r.best)) return true;
        }
        return false;
      };
      bool found = false;
      if (lag >= 60)
        for (uint32_t d = lag / 20; d >= 3 && !found; --d)
          if (try_divisor(d)) {
            divisor = d;
            found = true;
          }
      if (!found && try_divisor(2)) divisor = 2;
    }
    estimate_ = PitchEstimate{lag, divisor};
    return lag;
  }
  if (estimate_) {
    const uint32_t p = estimate_->lag, d = estimate_->divisor;
    for (uint32_t j = d; j >= 1; --j) {
      uint32_t lag = (j * p + d / 2) / d;
      if (lag >= kMinLag && lag < h) return lag;
    }
  } else if (m >= kMinLag) {
    SearchResult r = search_lags(search, kMinLag, m);
    return r.best ? r.lag : m;
  }
  return std::min(h, kMaxPeriod);
}

void Plc::conceal(std::span<int16_t> out, bool restart) {
  if (mode_ == Mode::Passing) {
    if (history_len_ == 0) {
      std::fill(out.begin(), out.end(), 0);
      return;
    }
    // Concealment starts from the history in order.
    std::array<int16_t, kHistory> history;
    const uint32_t h = linear_history(history);
    uint32_t period = std::clamp(choose_period(history.data(), h), 1u, std::min(h, kMaxPeriod));
    ConcealGenerator g;
    std::copy(history.begin() + (h - period), history.begin() + h, g.period_buf.begin());
    g.period = period;
    g.pos = 0;
    g.seam_len = std::min(period / 2, 32u);
    g.count = 0;
    g.delta = period < h ? int32_t{history[h - 1]} - history[h - 1 - period] : 0;
    g.prev_gain = 32768;
    g.gain = static_cast<int32_t>((kFadeLength - period / 2) * 32768 / kFadeLength);
    generator_ = g;
    mode_ = Mode::Concealing;
    restart_ = restart;
  } else {
    restart_ = restart_ || restart;
  }
  for (auto& s : out) s = plc_next_sample(generator_);
}

}  // namespace tovrek::media
