#pragma once
// A call's media statistics as the host reads them: in the "media
// statistics" event and from tovrek_media_statistics.
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek/session/statistics.hpp"

namespace tovrek::ffi {

TovrekStreamStats fill_stream_stats(const session::StreamStatistics& stats);

}  // namespace tovrek::ffi
