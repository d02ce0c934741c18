#pragma once
// Several running calls at once, each a media session in the tables, for the
// conference and the joined pairs.
#include <gtest/gtest.h>

#include <string>

#include "tovrek/tests/session_fixture.hpp"

namespace tovrek::engine::testing {

class CallsTest : public SessionTest {
 protected:
  // A call `id` whose one audio section is "RTP/AVP <formats>" with these lines on both ends.
  std::shared_ptr<session::SharedMediaSession> call(uint32_t id, const std::string& formats,
                                                    const std::string& lines = "", uint32_t frame_ms = 20) {
    const std::string media = "RTP/AVP " + formats + "\r\n" + lines;
    entry.frame_ms = frame_ms;
    const session::NegotiatedStream n =
        negotiate(description("192.0.2.10", 4000, media), description("198.51.100.7", 5000, media));
    tables.media_calls.insert_or_assign(id, entry);
    session::media_session_create(tables, id, n, {}, {}, created_at, std::nullopt);
    tables.media_events.clear();
    auto it = tables.media_sessions.find(id);
    EXPECT_NE(it, tables.media_sessions.end()) << "call " << id << " has no media";
    return it == tables.media_sessions.end() ? nullptr : it->second;
  }
  std::shared_ptr<session::SharedMediaSession> pcmu_call(uint32_t id, uint32_t frame_ms = 20) {
    return call(id, "0", "", frame_ms);
  }
};

}  // namespace tovrek::engine::testing
