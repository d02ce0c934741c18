// The host's frame processor in a call's send path: attached over its
// callback, detached, and told to forget what it learned.
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek/session/far_end_history.hpp"

namespace tovrek::ffi {
namespace {

static_assert(sizeof(TovrekProcessorFrame) == 64);

// The send path's processor over the host's callback. The replacement frame
// is this object's own buffer, so a callback that writes nothing sends what
// the buffer last held: zeros at first, then its previous replacement.
class CallbackProcessor final : public session::FrameProcessor {
 public:
  CallbackProcessor(TovrekProcessorCallback callback, void* user_data) : callback_(callback), user_data_(user_data) {}

  void process(std::span<int16_t> near, std::span<const int16_t> far) override {
    const size_t n = near.size();
    if (scratch_.size() != n) scratch_.assign(n, 0);
    TovrekProcessorFrame frame{};
    frame.size = sizeof(TovrekProcessorFrame);
    frame.reset = 0;
    frame.near_end = near.data();
    frame.near_end_len = n;
    frame.far_end = far.data();
    frame.far_end_len = n;
    frame.out = scratch_.data();
    frame.out_len = n;
    callback_(&frame, user_data_);
    std::copy(scratch_.begin(), scratch_.end(), near.begin());
  }

  void reset() override {
    TovrekProcessorFrame frame{};
    frame.size = sizeof(TovrekProcessorFrame);
    frame.reset = 1;
    callback_(&frame, user_data_);
  }

 private:
  std::vector<int16_t> scratch_;
  TovrekProcessorCallback callback_;
  void* user_data_;  // the host's, never read here
};

Result<void, ApiError> media_attach_processor(TovrekHandle media, TovrekProcessorCallback callback, void* user_data) {
  if (callback == nullptr) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "callback is null: there is nothing to attach"));
  }
  return enter_media(media, std::nullopt,
                     [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                       s.attach_processor(std::make_unique<CallbackProcessor>(callback, user_data));
                       return {};
                     });
}

// Detach (false) or reset (true); whether a processor was attached.
Result<void, ApiError> media_processor_change(TovrekHandle media, bool reset, uint32_t* out_was_attached) {
  bool was_attached = false;
  auto done = enter_media(media, std::nullopt,
                          [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                            was_attached = reset ? s.reset_processor() : s.detach_processor();
                            return {};
                          });
  if (!done) return done;
  if (out_was_attached != nullptr) *out_was_attached = was_attached ? 1 : 0;
  return {};
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_media_attach_processor(TovrekHandle media, TovrekProcessorCallback callback,
                                                                 void* user_data) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_attach_processor(media, callback, user_data); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_detach_processor(TovrekHandle media, uint32_t* out_was_attached) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_processor_change(media, false, out_was_attached); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_reset_processor(TovrekHandle media, uint32_t* out_was_attached) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_processor_change(media, true, out_was_attached); });
}
