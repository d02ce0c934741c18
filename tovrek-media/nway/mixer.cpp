#include "tovrek-media/nway/mixer.hpp"
#include "tovrek-media/q15.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovrek::media {
namespace {

constexpr int64_t kTalkStart = 107584;  // mean power that counts towards talking
constexpr int64_t kTalkStop = 26896;    // mean power below which talking winds down
constexpr uint32_t kStartBlocks = 2;
constexpr uint32_t kStopBlocks = 20;

int32_t saturate32(__int128 v) {
  return static_cast<int32_t>(std::clamp<__int128>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

std::string to_string(const NwayError& e) {
  switch (e.kind) {
    case NwayError::Kind::NoSuchSource:
      return fmt::format("no mixer source has index {} and generation {}", e.a, e.b);
    case NwayError::Kind::NoFreeSlot: return fmt::format("all {} mixer slots are taken", e.a);
    case NwayError::Kind::BadFrame:
      return fmt::format("a frame of {} samples does not fit the 20 ms block of rate index {}", e.a, e.b);
    case NwayError::Kind::BadCapacity:
      return fmt::format("a mixer of {} sources is not 1 to {}", e.a, kNwayMaxSources);
    case NwayError::Kind::Resample: return to_string(*e.resample);
  }
  return "mixer error";
}

uint32_t nway_rate(uint8_t rate_index) {
  static constexpr uint32_t kRates[4] = {8000, 16000, 32000, 48000};
  return rate_index < 4 ? kRates[rate_index] : 0;
}

size_t nway_block_len(uint8_t rate_index) { return nway_rate(rate_index) / 50; }

Result<NwayMixer, NwayError> NwayMixer::create(uint32_t max_sources) {
  if (max_sources == 0 || max_sources > kNwayMaxSources) return make_unexpected(NwayError::bad_capacity(max_sources));
  NwayMixer m;
  m.slots_.resize(max_sources);
  m.bus_.assign(kNwayBlock, 0);
  m.scratch_src_.assign(kNwayBlock, 0);
  m.scratch_48k_.assign(kNwayBlock, 0);
  m.talkers_.reserve(max_sources);
  return m;
}

NwayMixer::Source* NwayMixer::find(SourceName s) {
  if (s.index >= slots_.size()) return nullptr;
  Slot& slot = slots_[s.index];
  if (!slot.source || slot.generation != s.generation) return nullptr;
  return &*slot.source;
}

const NwayMixer::Source* NwayMixer::find(SourceName s) const { return const_cast<NwayMixer*>(this)->find(s); }

Result<SourceName, NwayError> NwayMixer::add_source(uint8_t rate_index, size_t f) {
  const size_t b = nway_block_len(rate_index);
  const bool fits = b != 0 && f != 0 && (b % f == 0 || (f % b == 0 && f / b < 4));
  if (!fits) return make_unexpected(NwayError::bad_frame(f, rate_index));
  auto vacant = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.source; });
  if (vacant == slots_.end()) return make_unexpected(NwayError::no_free_slot(static_cast<uint32_t>(slots_.size())));
  const uint32_t rate = nway_rate(rate_index);
  auto in_conv = Resampler::with_chunk(rate, 48000, b);
  if (!in_conv) return make_unexpected(NwayError::of(in_conv.error()));
  auto out_conv = Resampler::with_chunk(48000, rate, kNwayBlock);
  if (!out_conv) return make_unexpected(NwayError::of(out_conv.error()));
  const size_t cap = std::max(f, b) + b;
  vacant->source.emplace(cap, std::move(*in_conv), std::move(*out_conv), b);
  vacant->generation += 1;
  ++sources_;
  return SourceName{static_cast<uint32_t>(vacant - slots_.begin()), vacant->generation};
}

Result<void, NwayError> NwayMixer::remove_source(SourceName s) {
  if (!find(s)) return make_unexpected(NwayError::no_such_source(s.index, s.generation));
  slots_[s.index].source.reset();
  --sources_;
  std::erase(talkers_, s);
  return {};
}

Result<void, NwayError> NwayMixer::push(SourceName s, std::span<const int16_t> samples) {
  Source* src = find(s);
  if (!src) return make_unexpected(NwayError::no_such_source(s.index, s.generation));
  src->input.write(samples);
  src->pushed = true;
  return {};
}

Result<size_t, NwayError> NwayMixer::pull(SourceName s, std::span<int16_t> out) {
  Source* src = find(s);
  if (!src) return make_unexpected(NwayError::no_such_source(s.index, s.generation));
  return src->output.read(out);
}

Result<size_t, NwayError> NwayMixer::pending(SourceName s) const {
  const Source* src = find(s);
  if (!src) return make_unexpected(NwayError::no_such_source(s.index, s.generation));
  return src->output.count();
}

Result<bool, NwayError> NwayMixer::talking(SourceName s) const {
  const Source* src = find(s);
  if (!src) return make_unexpected(NwayError::no_such_source(s.index, s.generation));
  return src->talking;
}

Result<SourceInfo, NwayError> NwayMixer::source_info(SourceName s) const {
  const Source* src = find(s);
  if (!src) return make_unexpected(NwayError::no_such_source(s.index, s.generation));
  return src->info;
}

#define TOVREK_NWAY_SETTER(name, field, type)                                             \
  Result<void, NwayError> NwayMixer::name(SourceName s, type value) {                     \
    Source* src = find(s);                                                                \
    if (!src) return make_unexpected(NwayError::no_such_source(s.index, s.generation));  \
    src->info.field = value;                                                              \
    return {};                                                                            \
  }
TOVREK_NWAY_SETTER(set_input_gain, input_gain, uint32_t)
TOVREK_NWAY_SETTER(set_output_gain, output_gain, uint32_t)
TOVREK_NWAY_SETTER(set_input_muted, input_muted, bool)
TOVREK_NWAY_SETTER(set_output_muted, output_muted, bool)
#undef TOVREK_NWAY_SETTER

Result<void, NwayError> NwayMixer::tap_start(uint8_t rate_index) {
  const uint32_t rate = nway_rate(rate_index);
  if (rate == 0) return make_unexpected(NwayError::bad_frame(0, rate_index));
  auto conv = Resampler::with_chunk(48000, rate, kNwayBlock);
  if (!conv) return make_unexpected(NwayError::of(conv.error()));
  tap_.emplace(Tap{std::move(*conv), SampleRing(nway_block_len(rate_index) * 5), Limiter{}, rate_index});
  return {};
}

size_t NwayMixer::tap_read(std::span<int16_t> out) { return tap_ ? tap_->ring.read(out) : 0; }

void nway_mix(NwayMixer& m) {
  std::fill(m.bus_.begin(), m.bus_.end(), 0);
  std::span<int16_t> block48(m.scratch_48k_);

  for (auto& slot : m.slots_) {
    if (!slot.source) continue;
    auto& s = *slot.source;
    if (s.block_len > kNwayBlock) continue;
    std::span<int16_t> src_block(m.scratch_src_.data(), s.block_len);
    size_t got = s.input.read(src_block);
    std::fill(src_block.begin() + got, src_block.end(), 0);

    unsigned __int128 energy = 0;
    for (int16_t x : src_block) {
      __int128 r = round_q15(static_cast<__int128>(x) * s.info.input_gain);
      energy += static_cast<unsigned __int128>(r * r);
    }
    unsigned __int128 mean_wide = energy / s.block_len;
    int64_t mean = mean_wide > INT64_MAX ? INT64_MAX : static_cast<int64_t>(mean_wide);
    s.power += static_cast<int64_t>((static_cast<__int128>(mean) - s.power) / 4);

    const bool qualifies = s.talking ? mean < kTalkStop : mean >= kTalkStart;
    s.counter = qualifies ? s.counter + 1 : 0;
    if (s.counter >= (s.talking ? kStopBlocks : kStartBlocks)) {
      s.talking = !s.talking;
      s.counter = 0;
      s.since = m.block_;
    }

    if (s.info.input_muted) {
      s.own.fill(0);
      if (s.in_ran) {
        s.in_conv.reset();
        s.in_ran = false;
      }
      continue;
    }
    s.in_conv.process_exact(src_block, block48);
    s.in_ran = true;
    for (size_t i = 0; i < kNwayBlock; ++i) {
      int32_t g = saturate32(round_q15(static_cast<__int128>(block48[i]) * s.info.input_gain));
      s.own[i] = g;
      m.bus_[i] = saturate32(static_cast<__int128>(m.bus_[i]) + g);
    }
  }

  m.talkers_.clear();
  for (uint32_t i = 0; i < m.slots_.size(); ++i) {
    const auto& slot = m.slots_[i];
    if (slot.source && slot.source->talking && !slot.source->info.input_muted)
      m.talkers_.push_back(SourceName{i, slot.generation});
  }
  std::stable_sort(m.talkers_.begin(), m.talkers_.end(), [&](const SourceName& a, const SourceName& b) {
    const auto& sa = *m.slots_[a.index].source;
    const auto& sb = *m.slots_[b.index].source;
    if (sa.power != sb.power) return sa.power > sb.power;
    if (sa.since != sb.since) return sa.since < sb.since;
    if (a.index != b.index) return a.index < b.index;
    return a.generation < b.generation;
  });

  if (m.tap_) {
    auto& tap = *m.tap_;
    for (size_t i = 0; i < kNwayBlock; ++i) block48[i] = nway_limit(tap.limiter, m.bus_[i]);
    std::span<int16_t> tap_block(m.scratch_src_.data(), nway_block_len(tap.rate_index));
    tap.conv.process_exact(block48, tap_block);
    tap.ring.write(tap_block);
  }

  for (auto& slot : m.slots_) {
    if (!slot.source) continue;
    auto& s = *slot.source;
    if (s.block_len > kNwayBlock) continue;
    std::span<int16_t> out_block(m.scratch_src_.data(), s.block_len);
    if (s.info.output_muted) {
      std::fill(out_block.begin(), out_block.end(), 0);
      if (s.out_ran) {
        s.out_conv.reset();
        s.limiter.envelope = 0;
        s.out_ran = false;
      }
    } else {
      for (size_t i = 0; i < kNwayBlock; ++i) {
        int32_t d = saturate32(static_cast<__int128>(m.bus_[i]) - s.own[i]);
        int32_t q = saturate32(round_q15(static_cast<__int128>(d) * s.info.output_gain));
        block48[i] = nway_limit(s.limiter, q);
      }
      s.out_conv.process_exact(block48, out_block);
      s.out_ran = true;
    }
    s.output.write(out_block);
  }
  m.block_ += 1;
}

}  // namespace tovrek::media
