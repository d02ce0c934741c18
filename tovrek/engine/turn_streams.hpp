#pragma once
// The media session's side of a call's TURN connection, with the session
// locked: its relay's next whole message, and one message handled (relayed
// data inside it goes through the session's receive dispatch).
#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

// False when the session has no relay over a stream to `server` or no whole message waits.
Result<bool, nat::TurnStreamError> next_turn_stream_message(session::MediaSession& session, const SocketAddress& server,
                                                            Bytes& out, Instant now);
void handle_turn_stream_message(session::MediaSession& session, const SocketAddress& server, Bytes& message,
                                Instant now);

}  // namespace tovrek::engine
