#include "tovrek-audio/device_handles.hpp"

namespace tovrek::audio {

namespace {

// Closes the unit when `open` is its last reference, then lets go of it.
void release_handle(std::shared_ptr<OpenUnit>& open) {
  if (open.use_count() == 1) {
    std::unique_ptr<OutputUnit> taken;
    {
      std::lock_guard lk(open->lock);
      taken = std::move(open->unit);
    }
    if (taken) (void)coreaudio_stop_dispose(*taken);
  }
  open.reset();
}

SharedGainMeter closed_meter() { return make_gain_meter(1); }

// The operations both handles share.
template <class Base>
class UnitHandle : public Base {
 public:
  UnitHandle(std::shared_ptr<OpenUnit> open, bool capture) : open_(std::move(open)), capture_(capture) {}
  UnitHandle(const UnitHandle&) = delete;
  UnitHandle& operator=(const UnitHandle&) = delete;
  ~UnitHandle() override { release_handle(open_); }

  DeviceFormat format() const override { return {open_->slice_frames, open_->rate}; }
  std::string device_key() const override { return capture_ ? open_->input_key : open_->output_key; }
  bool check_alive() override {
    if (open_->dead.load()) return true;
    std::lock_guard lk(open_->lock);
    if (!open_->unit) return false;
    if (!coreaudio_device_alive_check(*open_->unit)) return false;
    open_->dead.store(true);
    return true;
  }
  SharedGainMeter meter() override {
    std::lock_guard lk(open_->lock);
    if (!open_->unit) return closed_meter();
    return capture_ ? open_->unit->capture_meter : open_->unit->playback_meter;
  }
  Duration delay() const override {
    // The capture side of a duplex unit carries the whole loop's delay.
    if (!capture_ && open_->duplex) return {};
    return open_->delay;
  }

 protected:
  std::shared_ptr<OpenUnit> open_;
  bool capture_;
};

class UnitCaptureDevice final : public UnitHandle<CaptureDevice> {
 public:
  explicit UnitCaptureDevice(std::shared_ptr<OpenUnit> open) : UnitHandle(std::move(open), true) {}
  bool read(std::span<int16_t> destination) override {
    std::lock_guard lk(open_->lock);
    return open_->unit && open_->unit->callbacks->capture_ring.read_exact(destination);
  }
  bool system_echo_cancellation() const override { return open_->system_echo_cancellation; }
};

class UnitPlaybackDevice final : public UnitHandle<PlaybackDevice> {
 public:
  explicit UnitPlaybackDevice(std::shared_ptr<OpenUnit> open) : UnitHandle(std::move(open), false) {}
  bool write(std::span<const int16_t> source) override {
    std::lock_guard lk(open_->lock);
    return open_->unit && open_->unit->callbacks->playback_ring.write_exact(source);
  }
  uint64_t queued() override {
    std::lock_guard lk(open_->lock);
    return open_->unit ? open_->unit->callbacks->playback_ring.queued() : 0;
  }
  uint64_t largest_slice() override {
    std::lock_guard lk(open_->lock);
    return open_->unit ? open_->unit->callbacks->largest_slice.load() : 0;
  }
};

}  // namespace

std::unique_ptr<CaptureDevice> make_capture_device(std::shared_ptr<OpenUnit> unit) {
  return std::make_unique<UnitCaptureDevice>(std::move(unit));
}

std::unique_ptr<PlaybackDevice> make_playback_device(std::shared_ptr<OpenUnit> unit) {
  return std::make_unique<UnitPlaybackDevice>(std::move(unit));
}

}  // namespace tovrek::audio
