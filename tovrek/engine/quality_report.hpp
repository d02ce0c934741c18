#pragma once
// The end-of-call quality report: the call's receive figures (with R factor
// and MOS for the codecs that have G.113 figures) and the far end's last
// VoIP metrics, handed to the user agent to publish.
#include <cstdint>
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/publish/quality_report.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::engine {

// None until the stream locked on a far-end source.
std::optional<ua::VqReport> call_quality_report(const session::MediaSession& session, Instant now);

}  // namespace tovrek::engine
