#include "tovrek-audio/probe_call.hpp"

namespace tovrek::audio {

ListingResult probe_device_list(Duration probe_wait, const SharedBackend& backend) {
  return probe_call<ListingResult>(
      probe_wait, backend,
      [](AudioBackend& b) -> ListingResult {
        auto list = b.list_devices();
        if (!list) return make_unexpected(AudioError::refused(std::move(list.error())));
        return std::move(*list);
      },
      []() -> ListingResult { return make_unexpected(AudioError::timed_out()); });
}

}  // namespace tovrek::audio
