#include "tovrek/session/dtls_sources.hpp"

#include <algorithm>

#include "tovrek/session/media_session.hpp"

namespace tovrek::session {
namespace {

constexpr uint8_t kDtlsHandshake = 22;

enum class Settled : uint8_t { Running, Dropped, Won };

// A source whose handshake ended: keys make it the call's peer and end the
// search; a failure or a close only takes it out.
Settled settle(MediaSession& s, size_t index) {
  DtlsSources& all = *s.keying.dtls_sources;
  DtlsSource& at = all.sources[index];
  if (!at.flow.outcome) return Settled::Running;
  if (!std::holds_alternative<FlowKeys>(*at.flow.outcome)) {
    all.sources.erase(all.sources.begin() + static_cast<std::ptrdiff_t>(index));
    return Settled::Dropped;
  }
  DtlsSource won = std::move(at);
  *s.keying.dtls = std::move(won.flow);
  s.keying.dtls_peer = won.source;
  s.keying.dtls_sources.reset();
  return Settled::Won;
}

void keep_reply(DtlsSources& all, const SocketAddress& destination, Bytes bytes) {
  while (all.replies.size() >= DtlsSources::kMaxReplies) all.replies.pop_front();
  all.replies.push_back(DtlsReply{destination, std::move(bytes)});
}

// Room for one more handshake: the oldest from another port than the
// description's goes first.
void make_room(DtlsSources& all, const SocketAddress& described) {
  if (all.sources.size() < DtlsSources::kMaxSources) return;
  auto victim = std::find_if(all.sources.begin(), all.sources.end(),
                             [&](const DtlsSource& x) { return x.source != described; });
  if (victim != all.sources.end()) all.sources.erase(victim);
}

}  // namespace

bool dtls_sources_apply(const MediaSession& s) {
  return s.keying.dtls && !s.keying.dtls_peer && std::holds_alternative<SessionIce::None>(s.ice.value) &&
         s.keying.dtls->endpoint->role() == dtls::HandshakeRole::Server;
}

bool dtls_sources_receive(MediaSession& s, ByteSpan datagram, const SocketAddress& source,
                          const SocketAddress& described, Instant now) {
  DtlsFlow& listener = *s.keying.dtls;
  // After the give-up the call has its answer; nothing keys it any more.
  if (listener.keyed || source.ip() != described.ip()) return false;
  DtlsSources& all = s.keying.dtls_sources ? *s.keying.dtls_sources : s.keying.dtls_sources.emplace();
  auto known = std::find_if(all.sources.begin(), all.sources.end(),
                            [&](const DtlsSource& x) { return x.source == source; });
  if (known != all.sources.end()) {
    known->flow.endpoint->receive(datagram, source, now);
    dtls_flow_step(known->flow);
    settle(s, static_cast<size_t>(known - all.sources.begin()));
    return true;
  }
  if (datagram.empty() || datagram[0] != kDtlsHandshake) return false;
  listener.endpoint->receive(datagram, source, now);
  if (listener.endpoint->awaiting_hello()) {
    while (auto reply = listener.endpoint->poll_transmit()) keep_reply(all, source, std::move(*reply));
    return true;
  }
  // The listener took this source's hello, its cookie proving the source
  // hears at its address: the handshake is the source's own from here, and
  // a fresh listener goes on with the same cookie secret, so the cookies
  // already handed out still pass.
  std::array<uint8_t, 32> seed = listener.generator.draw();
  crypto::Entropy generator(seed);
  secure_wipe(seed.data(), seed.size());
  auto next = DtlsFlow::create(listener.identity, listener.peer_fingerprints, dtls::HandshakeRole::Server,
                               listener.profiles, std::move(generator), now);
  if (!next) {
    // No second listener: this source is the one peer, as without a search.
    s.keying.dtls_peer = source;
    s.keying.dtls_sources.reset();
    dtls_flow_step(listener);
    return true;
  }
  next->endpoint->take_cookie_secret_of(*listener.endpoint);
  next->give_up_at = listener.give_up_at;
  DtlsFlow taken = std::move(listener);
  *s.keying.dtls = std::move(*next);
  dtls_flow_step(taken);
  make_room(all, described);
  all.sources.push_back(DtlsSource{source, std::move(taken)});
  settle(s, all.sources.size() - 1);
  return true;
}

void dtls_sources_tick(MediaSession& s, Instant now) {
  if (!s.keying.dtls_sources) return;
  for (size_t i = 0; s.keying.dtls_sources && i < s.keying.dtls_sources->sources.size();) {
    dtls_flow_start(s.keying.dtls_sources->sources[i].flow, now);
    const Settled settled = settle(s, i);
    if (settled == Settled::Won) return;
    if (settled == Settled::Running) ++i;
  }
}

std::optional<Instant> dtls_sources_deadline(const MediaSession& s) {
  std::optional<Instant> best;
  if (!s.keying.dtls_sources) return best;
  for (const DtlsSource& x : s.keying.dtls_sources->sources)
    if (auto at = x.flow.endpoint->next_timeout(); at && (!best || *at < *best)) best = at;
  return best;
}

std::optional<DtlsReply> dtls_sources_poll(MediaSession& s) {
  if (!s.keying.dtls_sources) return std::nullopt;
  DtlsSources& all = *s.keying.dtls_sources;
  if (!all.replies.empty()) {
    DtlsReply reply = std::move(all.replies.front());
    all.replies.pop_front();
    return reply;
  }
  for (DtlsSource& x : all.sources) {
    if (x.flow.outgoing.empty()) continue;
    DtlsReply reply{x.source, std::move(x.flow.outgoing.front())};
    x.flow.outgoing.pop_front();
    return reply;
  }
  return std::nullopt;
}

}  // namespace tovrek::session
