/*
 * Sorts datagrams for the lite responder into two paths: a check signed under credentials
 * announced but not yet installed waits in a queue, and the rest are served at once. Serving
 * queues a reply for the host and may note the source and a newly nominated pair. Installing
 * credentials replays the checks held under them through that same serving path, so they leave the
 * same traces as fresh ones.
 */
#include "tovrek/session/lite_checks.hpp"

#include <algorithm>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/stun/attributes.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {
namespace {

// The first two octets are the STUN message type in network order: 0x01, 0x11 gives 0x0111, a
// Binding error response. A shorter span counts as no error, which also keeps both reads in
// bounds.
bool is_error_answer(ByteSpan bytes) {
  return bytes.size() >= 2 &&
         nat::stun_class_of(static_cast<uint16_t>(bytes[0] << 8 | bytes[1])) == nat::StunClass::ErrorResponse;
}

// Needs next_credentials to be set, as it is dereferenced here; lite_receive tests it first.
void hold(SessionIce::Lite& lite, ByteSpan datagram, const SocketAddress& source, Instant now) {
  while (lite.held.size() >= SessionIce::Lite::kMaxHeld) lite.held.pop_front();
  // The octets are copied because the span only borrows them, and the credentials go along so that
  // installation can tell whose check this is.
  lite.held.push_back(HeldLiteCheck{Bytes(datagram.begin(), datagram.end()), source, now, *lite.next_credentials});
}

// The far end proved itself from here: its DTLS may come from here too.
void note_checked_source(SessionIce::Lite& lite, const SocketAddress& source) {
  // Erasing first moves a repeated source to the back instead of listing it twice, so the front is
  // the one heard from longest ago.
  std::erase(lite.checked_sources, source);
  while (lite.checked_sources.size() >= SessionIce::Lite::kMaxCheckedSources) lite.checked_sources.pop_front();
  lite.checked_sources.push_back(source);
}

}  // namespace

// Both kinds share one queue: with 200 waiting a success still fits and an error does not, so
// errors alone cannot fill it.
bool lite_answer_fits(size_t queued, ByteSpan answer) {
  return queued <
         (is_error_answer(answer) ? SessionIce::Lite::kMaxErrorAnswers : SessionIce::Lite::kMaxSuccessAnswers);
}

bool is_authentic_check(ByteSpan bytes, const nat::IceCredentials& local) {
  auto m = nat::StunMessage::parse_whole(bytes);
  if (!m) return false;
  const nat::BindingAuth auth = nat::authenticate_binding_request(*m, local.ufrag, local.pwd.span());
  return auth.kind == nat::BindingAuth::Kind::Authenticated && !auth.remote_ufrag.empty();
}

void MediaSession::serve_lite_check(ByteSpan datagram, const SocketAddress& source) {
  auto* lite = std::get_if<SessionIce::Lite>(&ice.value);
  if (!lite || !lite->responder) return;
  nat::LiteReply reply = lite->responder->serve_check(1, lite->local, source, datagram);
  if (reply.kind == nat::LiteReply::Kind::Answered) {
    ++lite->answered;
    note_checked_source(*lite, source);
  }
  if (reply.kind == nat::LiteReply::Kind::Rejected) ++lite->rejected;
  if (reply.kind != nat::LiteReply::Kind::Ignored) {
    if (lite_answer_fits(lite->answers.size(), reply.bytes))
      lite->answers.push_back(LiteAnswer{source, std::move(reply.bytes)});
    else if (lite->dropped != UINT64_MAX)
      ++lite->dropped;
  }
  // Runs after the counting above, so a check that brings a new pair has its own count reset with
  // the rest.
  if (auto pair = lite->responder->component(1); pair && pair != lite->chosen) lite_remember_pair(*lite, *pair);
}

void lite_receive(MediaSession& s, ByteSpan datagram, const SocketAddress& source, Instant now) {
  auto* lite = std::get_if<SessionIce::Lite>(&s.ice.value);
  if (!lite || !lite->responder) return;
  if (lite->next_credentials && is_authentic_check(datagram, *lite->next_credentials)) {
    hold(*lite, datagram, source, now);
    return;
  }
  s.serve_lite_check(datagram, source);
}

void lite_install_credentials(MediaSession& s, const nat::IceCredentials& credentials, Instant now) {
  auto* lite = std::get_if<SessionIce::Lite>(&s.ice.value);
  if (!lite || !lite->responder || lite->responder->credentials() == credentials) return;
  lite->responder->set_credentials(credentials);
  // Reset directly, because the checks held under these credentials are still to be replayed;
  // lite_set_next_credentials with none would drop them.
  if (lite->next_credentials == credentials) lite->next_credentials.reset();
  std::deque<HeldLiteCheck> held = std::move(lite->held);
  lite->held.clear();
  // The bound is strict: a check that arrived at 10 s is served at 49.4 s but not at 49.5 s.
  for (const HeldLiteCheck& check : held)
    if (check.credentials == credentials && check.arrival + kHeldLiteCheckLife > now)
      s.serve_lite_check(check.bytes, check.source);
}

// Replacing one announcement by another keeps the queue; each held check carries its own
// credentials, which are compared at installation.
void lite_set_next_credentials(SessionIce::Lite& lite, std::optional<nat::IceCredentials> credentials) {
  if (!credentials) lite.held.clear();
  lite.next_credentials = std::move(credentials);
}

void lite_remember_pair(SessionIce::Lite& lite, const nat::LiteNomination& pair) {
  lite.previous = std::move(lite.chosen);
  lite.chosen = pair;
  lite.chosen_unreported = true;
  lite.answered = 0;
  lite.rejected = 0;
}

}  // namespace tovrek::session
