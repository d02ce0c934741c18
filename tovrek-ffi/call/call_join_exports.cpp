// Two calls joined into a pair that tovrek_media_mix can mix sample for
// sample, and the pair dissolved again.
#include <cstdint>

#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/stack/call_frame.hpp"
#include "tovrek-ffi/stack/local_conference_frame.hpp"
#include "tovrek/engine/engine.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

extern "C" TOVREK_API TovrekStatus tovrek_call_join(TovrekHandle stack, TovrekHandle call, TovrekHandle other) {
  using namespace tovrek::ffi;
  return run_export([&]() -> Result<void, ApiError> {
    return enter_call_pair(stack, call, other, StackCall{},
                           [&](ApiStack& s, tovrek::ua::CallHandle first, tovrek::ua::CallHandle second,
                               const StackFrameContext&) -> Result<void, ApiError> {
                             // A conference member is driven by its conference: it takes no partner.
                             for (tovrek::ua::CallHandle id : {first, second}) {
                               if (local_conference_has_call(s.inner(), id)) {
                                 return make_unexpected(
                                     ApiError(tovrek::ffi::TovrekStatus::WrongState, "this call is already joined to another"));
                               }
                             }
                             tovrek::engine::MediaTables& media = s.inner().core.engine().media;
                             // The two sessions are compared under their own locks, taken in the
                             // same order tovrek_media_mix takes them whichever call comes first.
                             auto joined = media.joins.join(first, second, media.media_sessions);
                             if (!joined) return make_unexpected(engine_error_to_status(joined.error()));
                             return {};
                           });
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_leave(TovrekHandle stack, TovrekHandle call) {
  using namespace tovrek::ffi;
  return run_export([&]() -> Result<void, ApiError> {
    return enter_call(stack, call, StackCall{},
                      [&](ApiStack& s, tovrek::ua::CallHandle id, const StackFrameContext&) -> Result<void, ApiError> {
                        auto left = s.inner().core.engine().media.joins.leave(id);
                        if (!left) return make_unexpected(engine_error_to_status(left.error()));
                        return {};
                      });
  });
}
