#pragma once
// Who keys a call without ICE whose far end is the DTLS client. Until the
// call is keyed its far end is known only by its IP: a NAT may send from
// another port than the description names, and anyone behind that NAT (or
// spoofing it) may send too. So the passive end answers every hello from
// that IP with a stateless cookie, gives each source that returns its cookie
// a handshake of its own, and the first that proves the certificate the
// description's fingerprint names keys the call. A source that fails the
// fingerprint, or never finishes, keeps no one out; the description's own
// address always keeps its place. Everything runs under the session's lock.
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek/session/dtls_flow.hpp"

namespace tovrek::session {

struct MediaSession;

struct DtlsSource {
  SocketAddress source;
  DtlsFlow flow;
};

// A datagram the session sends toward one source.
struct DtlsReply {
  SocketAddress destination;
  Bytes bytes;
};

struct DtlsSources {
  // Handshakes under way at once; past this the oldest from another port
  // than the description's goes.
  static constexpr size_t kMaxSources = 8;
  // Cookies waiting for the host; past this the oldest goes.
  static constexpr size_t kMaxReplies = 32;

  std::vector<DtlsSource> sources;  // oldest first
  std::deque<DtlsReply> replies;    // the listener's cookies, each to its hello's source
};

// Whether the session picks its DTLS peer this way: no ICE, the far end is
// the client, and no source has keyed the call yet.
bool dtls_sources_apply(const MediaSession& session);

// One DTLS datagram from `source` while the peer is being picked, with the
// address the description names; false when it is refused (not from that
// IP, not a handshake where a new source must begin with one, or after the
// call gave up waiting for keys).
bool dtls_sources_receive(MediaSession& session, ByteSpan datagram, const SocketAddress& source,
                          const SocketAddress& described, Instant now);

// The sources' retransmissions; those that failed or gave up go.
void dtls_sources_tick(MediaSession& session, Instant now);
// The earliest retransmission among the sources.
std::optional<Instant> dtls_sources_deadline(const MediaSession& session);
// The next datagram toward a source: cookies first, then the handshakes'.
std::optional<DtlsReply> dtls_sources_poll(MediaSession& session);

}  // namespace tovrek::session
