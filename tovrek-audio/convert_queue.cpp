#include "tovrek-audio/convert_queue.hpp"

#include <algorithm>
#include <numeric>

namespace tovrek::audio {

ConvertQueue::ConvertQueue(uint32_t rate_in, uint32_t rate_out) {
  if (rate_in == rate_out) return;
  auto r = media::Resampler::create(rate_in, rate_out);
  if (!r) return;
  resampler_.emplace(std::move(*r));
  uint64_t g = std::gcd(uint64_t{rate_in}, uint64_t{rate_out});
  ratio_out_ = rate_out / g;
  ratio_in_ = rate_in / g;
}

size_t ConvertQueue::push(std::span<const int16_t> samples) {
  if (!resampler_) {
    append(samples);
    return samples.size();
  }
  size_t room = samples.size();
  if (ratio_out_ != ratio_in_) {
    unsigned __int128 wide = static_cast<unsigned __int128>(samples.size()) * ratio_out_;
    uint64_t product = wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wide);
    room = static_cast<size_t>(product / ratio_in_ + 1);
  }
  scratch_.assign(room, 0);
  auto produced = resampler_->process(samples, scratch_);
  if (!produced) return 0;
  size_t n = std::min(*produced, scratch_.size());
  append(std::span<const int16_t>(scratch_.data(), n));
  return n;
}

void ConvertQueue::append(std::span<const int16_t> samples) {
  if (samples.empty()) return;
  if (length_ + samples.size() > storage_.size()) {
    // Grow and straighten the ring.
    std::vector<int16_t> bigger(std::max(storage_.size() * 2, length_ + samples.size()));
    for (size_t i = 0; i < length_; ++i) bigger[i] = storage_[(head_ + i) % storage_.size()];
    storage_.swap(bigger);
    head_ = 0;
  }
  size_t cap = storage_.size();
  size_t tail = (head_ + length_) % cap;
  size_t first = std::min(samples.size(), cap - tail);
  std::copy_n(samples.begin(), first, storage_.begin() + static_cast<ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<ptrdiff_t>(first), samples.end(), storage_.begin());
  length_ += samples.size();
}

bool ConvertQueue::pop(std::span<int16_t> destination) {
  size_t n = destination.size();
  if (n > length_) return false;
  if (n == 0) return true;
  size_t cap = storage_.size();
  size_t first = std::min(n, cap - head_);
  std::copy_n(storage_.begin() + static_cast<ptrdiff_t>(head_), first, destination.begin());
  std::copy_n(storage_.begin(), n - first, destination.begin() + static_cast<ptrdiff_t>(first));
  head_ = (head_ + n) % cap;
  length_ -= n;
  if (length_ == 0) head_ = 0;
  return true;
}

void ConvertQueue::reset_converter() {
  if (resampler_) resampler_->reset();
}

}  // namespace tovrek::audio
