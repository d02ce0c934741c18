#pragma once
// The lite responder's side of a session: checks answered into a bounded
// queue for the host, checks under this end's next credentials held until
// those are installed, and the pair the far end nominated remembered.
// Everything runs with the session locked by its caller.
#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-nat/ice/credentials.hpp"
#include "tovrek/session/ice_setup.hpp"

namespace tovrek::session {

struct MediaSession;

// Exactly one Binding request whose USERNAME is our fragment, ":" and a
// non-empty far fragment, signed with our password: MESSAGE-INTEGRITY-SHA256
// when it carries one, else MESSAGE-INTEGRITY.
bool is_authentic_check(ByteSpan bytes, const nat::IceCredentials& local);

// Whether one more answer fits beside `queued` ones waiting for the host:
// successes while fewer than 256 wait, errors while fewer than 128.
bool lite_answer_fits(size_t queued, ByteSpan answer);

// A held check is served when its credentials are installed within this
// long of its arrival: the whole life of the far end's STUN transaction.
inline constexpr Duration kHeldLiteCheckLife = Duration::from_millis(39'500);

// A STUN datagram for the responder: held when it is a check under the next
// credentials, else answered at once.
void lite_receive(MediaSession& session, ByteSpan datagram, const SocketAddress& source, Instant now);

// Takes this end's agreed credentials: when they differ from the
// responder's they are installed, the checks held under them that are still
// young are answered, and the hold is emptied.
void lite_install_credentials(MediaSession& session, const nat::IceCredentials& credentials, Instant now);

// Announces (or, with none, withdraws) the credentials this end has offered
// but not yet agreed; withdrawing drops what was held under them.
void lite_set_next_credentials(SessionIce::Lite& lite, std::optional<nat::IceCredentials> credentials);

// Remembers a selected pair new to the record: the last one is kept beside
// it, its counters restart, and the ICE events report it.
void lite_remember_pair(SessionIce::Lite& lite, const nat::LiteNomination& pair);

}  // namespace tovrek::session
