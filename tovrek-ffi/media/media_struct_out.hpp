#pragma once
// A media export that fills one of the host's size-first structs: the struct
// is checked before the handle is looked at, filled in a local copy while the
// session is held, and written back (with its tail past this build's size
// zeroed) only once the body succeeded, so a refusal leaves it as it was.
#include <cstdint>
#include <optional>
#include <type_traits>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"

namespace tovrek::ffi {

// `fill(engine::MediaSession&, const MediaFrameContext&, T&) -> Result<void, ApiError>`.
template <class T, class Fill>
Result<void, ApiError> fill_media_struct(TovrekHandle media, std::optional<uint64_t> now_ms,
                                         const VersionedStruct& shape, T* out, Fill&& fill) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (auto size = shape.checked_size(out); !size) return make_unexpected(std::move(size.error()));
  T filled{};
  auto done = enter_media(media, now_ms,
                          [&](session::MediaSession& s, const MediaFrameContext& frame) -> Result<void, ApiError> {
                            return fill(s, frame, filled);
                          });
  if (!done) return done;
  return write_back_versioned(shape, out, filled);
}

}  // namespace tovrek::ffi
