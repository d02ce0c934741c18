// Answering 401 and 407: the hand-off from the response path that records
// the challenges and holds the request, the answer that sends it again with
// credentials, the decline, and the queries the user agent decides by. The
// endpoint never answers by itself: which account's secret may answer is
// the user agent's decision.
#include <algorithm>

#include "tovrek-core/endpoint/build.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/failover/rebuild.hpp"
#include "tovrek-core/message/scan.hpp"

namespace tovrek::core {
namespace {

// Three answered retries per chain, then the challenge stands.
constexpr uint8_t kMaxAnswers = 3;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && scan::is_value_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && scan::is_value_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The URI text taken from To is the key of the challenge cache, so on_challenge, answer_challenge
// and decline_challenge all derive it here to reach the same record.
std::optional<std::string> to_uri_of(const RawMessageView& request) {
  auto to = request.header(KnownName::To);
  return to ? uri_text_of(*to) : std::nullopt;
}

// None when the request has no Call-ID or more than one. The result is a view into the request, so
// it must not outlive the message it was read from.
std::optional<std::string_view> single_call_id(const RawMessageView& request) {
  if (request.count(KnownName::CallId) != 1) return std::nullopt;
  auto value = request.header(KnownName::CallId);
  if (!value) return std::nullopt;
  return trim_blanks(*value);
}

// The flag counts as much as the realm: a 401 and a 407 naming the same realm are two spaces, each
// with its own credentials. The realm is compared byte for byte.
bool same_space(const ProtectionSpace& s, bool proxy, const std::string& realm) {
  return s.proxy == proxy && *s.realm == realm;
}

// Credential values are wiped once the request is written.
struct WipeValues {
  // Refers to the caller's vector, so the guard has to be declared after it. Destruction then runs
  // in reverse order and wipes the values while the vector still owns them.
  std::vector<ExtraField>& fields;
  ~WipeValues() {
    for (ExtraField& f : fields) secure_wipe(f.value.data(), f.value.size());
  }
};

}  // namespace

// Takes the request by value because it ends up inside the HeldRetry. Anything other than a 401 or
// 407 is ignored, and so is a request whose To URI cannot be read or which does not carry exactly
// one Call-ID.
void Endpoint::on_challenge(TransactionId id, const RawMessageView& response, RawMessage request, const Hop& hop) {
  auto status = response.status();
  if (!status || (status->code() != 401 && status->code() != 407)) return;
  // Drawn for every challenge, used or not, so the sequence does not
  // depend on what the cache held.
  const std::string cnonce = random_token();
  auto to_uri = to_uri_of(request.view());
  if (!to_uri || request.count(KnownName::CallId) != 1) return;
  // Taking removes the count from this transaction; from here it travels in HeldRetry::attempts
  // until an answer stores it under the next transaction. No count means the first challenge of a
  // chain.
  const uint8_t attempts = challenge_answers_.attempts.take(id).value_or(0);
  ChallengeRecord* record = challenge_cache_.find(*to_uri);
  if (!record) record = &challenge_cache_.insert(*to_uri);

  // With a limit of 3, the challenges that arrive at counts 0, 1 and 2 are held, and the one that
  // arrives at 3 only marks its spaces as rejected.
  if (attempts >= kMaxAnswers) {
    record->reject(response);
    return;
  }
  // True means that nothing new can be answered: no challenge was readable, or each digest space
  // refused what it was already given. Nothing is held then, and no event is raised.
  if (record->absorb(response, request.view(), cnonce)) return;

  // The request is moved only now, because absorb still had to read it. The key in to_uri is a
  // separate string and stays usable.
  HeldRetry retry{{}, hop, std::move(request), dialog_of(id), attempts};
  // The spaces come from the whole record of this To URI, so they can include one learned from an
  // earlier response. Rejected entries are left out.
  for (const DigestEntry& e : record->digests())
    if (!e.rejected) retry.spaces.push_back({e.challenge.proxy, e.challenge.realm});
  for (const BearerEntry& e : record->bearers())
    if (!e.rejected) retry.spaces.push_back({e.challenge.proxy, e.challenge.realm});

  decisions_.record_message(response, DecisionReason::AuthChallengeReceived, MessageDirection::In, hop.destination,
                            hop.protocol);
  for (const BearerEntry& e : record->bearers())
    if (!e.rejected) push_event(endpoint_event::TokenChallenged{id, e.challenge});
  for (const DigestEntry& e : record->digests())
    if (!e.rejected)
      push_event(endpoint_event::Challenged{id, *e.challenge.realm, e.challenge.proxy, e.challenge.algorithm,
                                            e.challenge.stale});
  challenge_answers_.pending.hold(id, std::move(retry));
}

// Takes the held request out first, so most failures end the chance to answer it. Two cases put it
// back under the same id: the call limit, and a stream transport that is still to be opened.
Result<TransactionId, AnswerError> Endpoint::answer_challenge(TransactionId id, const Credentials& credentials,
                                                              Instant now) {
  using Kind = AnswerError::Kind;
  set_now(now);
  auto held = challenge_answers_.pending.take(id);
  if (!held) return make_unexpected(AnswerError::of(Kind::NothingHeld));
  HeldRetry& retry = *held;
  const RawMessageView request = retry.request.view();
  auto method = request.request_method();
  if (!method) return make_unexpected(AnswerError::of(Kind::NothingHeld));
  // The call was counted when it was placed; its retry counts again.
  if (*method == Method::Tag::Invite && !retry.dialog && at_dialog_limit()) {
    challenge_answers_.pending.hold(id, std::move(retry));
    return make_unexpected(AnswerError::sending(SendError::limit_reached(config_.max_dialogs)));
  }

  const std::string_view uri = request.request_uri_text();
  // The cache holds a limited number of records, so the one for this To URI may have been pushed
  // out since the challenge arrived. There is nothing to answer from in that case.
  auto to_uri = to_uri_of(request);
  auto call_id = single_call_id(request);
  if (!to_uri || !call_id) return make_unexpected(AnswerError::of(Kind::NoCredentials));
  const ChallengeRecord* record = challenge_cache_.find(*to_uri);
  if (!record) return make_unexpected(AnswerError::of(Kind::NoCredentials));
  AuthorizationFields auth = record->authorization_fields(credentials, *method, uri, *call_id);
  if (auth.fields.empty()) return make_unexpected(AnswerError::of(Kind::NoCredentials));

  std::optional<DialogHandle> dialog;
  uint32_t cseq = 0;
  // Inside a dialog the number must come from the dialog, which also numbers its other requests.
  // Without one, the held number goes up by one, 41 becoming 42, and stays put at UINT32_MAX.
  if (Dialog* d = retry.dialog ? dialog_mut(*retry.dialog) : nullptr) {
    auto parts = d->next_request(*method);
    if (!parts) return make_unexpected(AnswerError::of(Kind::DialogSequence));
    cseq = parts->cseq;
    dialog = retry.dialog;
  } else {
    if (request.count(KnownName::CSeq) != 1) return make_unexpected(AnswerError::of(Kind::NothingHeld));
    auto held_cseq = request.cseq();
    if (!held_cseq) return make_unexpected(AnswerError::of(Kind::NothingHeld));
    cseq = held_cseq->number == UINT32_MAX ? UINT32_MAX : held_cseq->number + 1;
  }

  const TransportRecord* transport = transport_record(retry.hop.transport);
  if (!transport) return make_unexpected(AnswerError::sending(SendError::unknown_transport()));
  // Drawn once and used by both possible writes below, so a request rewritten for a stream keeps
  // its branch and CSeq.
  const std::string branch = new_branch();

  std::vector<ExtraField> extra;
  WipeValues wipe{extra};
  for (AuthorizationField& f : auth.fields) extra.push_back({f.name, std::move(f.value)});
  // Can run twice, so it leaves extra intact. It reads the request through a view of
  // retry.request, which is why retry may not be moved before the last write.
  auto write = [&](TransportId tid, Transport kind, const SocketAddress& local) -> Result<RawMessage, SendError> {
    auto rebuilt = rebuild_request_with_body(request, via_value(tid, kind, local, branch), cseq, extra);
    if (!rebuilt) return make_unexpected(SendError::build_failed(rebuilt.error()));
    return std::move(*rebuilt);
  };

  // A copy, so that a retry put back further down still has the hop it was held with.
  Hop hop = retry.hop;
  auto message = write(hop.transport, transport->kind, transport->local);
  if (!message) return make_unexpected(AnswerError::sending(message.error()));
  auto compacted = compact_request(*this, std::move(*message), hop);
  if (!compacted) return make_unexpected(AnswerError::sending(SendError::build_failed(compacted.error())));
  RawMessage out = std::move(*compacted);
  // The size decides here, so this has to follow compaction. The result is an error, no value when
  // the hop stays as it is, or the stream hop to use instead.
  auto moved = stream_hop(*this, hop, out.bytes().size(), *call_id);
  if (!moved) {
    // Answerable again once the host has opened the stream.
    if (moved.error().kind == SendError::Kind::NeedsStreamTransport)
      challenge_answers_.pending.hold(id, std::move(retry));
    return make_unexpected(AnswerError::sending(moved.error()));
  }
  // The Via names the transport and the local address, so a changed hop means writing the message
  // again rather than reusing the first one.
  if (*moved) {
    hop = **moved;
    const TransportRecord* stream = transport_record(hop.transport);
    auto again = write(hop.transport, hop.protocol, stream ? stream->local : hop.destination);
    if (!again) return make_unexpected(AnswerError::sending(again.error()));
    out = std::move(*again);
  }

  decisions_.record_message(out.view(), DecisionReason::AuthChallengeAnswered, MessageDirection::Out,
                            hop.destination, hop.protocol);
  auto sent = resend_request(*method, out, hop, dialog, now);
  if (!sent) return make_unexpected(AnswerError::sending(sent.error()));
  if (dialog) link_dialog(*sent, *dialog);
  // Counted only once the request has gone out, so a failed send uses up no nonce count. A digest
  // entry at 0 was sent with count 1 and is now stored as 1.
  challenge_cache_.count_nonces(*to_uri, auth.used);
  // Stored under the new transaction, since that is the one a further challenge will arrive on.
  challenge_answers_.attempts.set(*sent, retry.attempts == UINT8_MAX ? UINT8_MAX : retry.attempts + 1);
  return *sent;
}

// Marks the held spaces as rejected in the shared record, so later requests to the same To URI
// skip them too, until absorb sees a new nonce, a stale flag or a new bearer challenge. False when
// nothing was held.
bool Endpoint::decline_challenge(TransactionId id) {
  auto retry = challenge_answers_.pending.take(id);
  if (!retry) return false;
  const RawMessageView request = retry->request.view();
  if (auto to_uri = to_uri_of(request))
    if (ChallengeRecord* record = challenge_cache_.find(*to_uri))
      for (const ProtectionSpace& space : retry->spaces) {
        for (DigestEntry& e : record->digests())
          if (same_space(space, e.challenge.proxy, *e.challenge.realm)) e.rejected = true;
        for (BearerEntry& e : record->bearers())
          if (same_space(space, e.challenge.proxy, *e.challenge.realm)) e.rejected = true;
      }
  decisions_.record(single_call_id(request), Decision(DecisionReason::AuthChallengeDeclined));
  return true;
}

// Unlike decline_challenge, this leaves the cached entries usable and records no decision.
bool Endpoint::drop_pending_challenge(TransactionId id) { return challenge_answers_.pending.take(id).has_value(); }

// Reads without taking, so the challenge can still be answered. A realm held both as proxy and as
// non-proxy space is listed once, with proxy set.
std::optional<ChallengeSummary> Endpoint::challenge_summary(TransactionId id) const {
  const HeldRetry* retry = challenge_answers_.pending.find(id);
  if (!retry) return std::nullopt;
  ChallengeSummary out{{}, retry->hop.destination, false};
  for (const ProtectionSpace& space : retry->spaces) {
    out.proxy = out.proxy || space.proxy;
    bool seen = std::any_of(out.realms.begin(), out.realms.end(), [&](const SharedText& r) { return *r == *space.realm; });
    if (!seen) out.realms.push_back(space.realm);
  }
  return out;
}

// Given an access token, looks for the bearer entry that this very token was already presented to;
// otherwise takes the first entry not rejected.
std::optional<BearerChallenge> Endpoint::pending_token_challenge(TransactionId id,
                                                                 const Credentials* credentials) const {
  const HeldRetry* retry = challenge_answers_.pending.find(id);
  if (!retry) return std::nullopt;
  auto to_uri = to_uri_of(retry->request.view());
  const ChallengeRecord* record = to_uri ? challenge_cache_.find(*to_uri) : nullptr;
  if (!record) return std::nullopt;
  const BearerEntry* chosen = nullptr;
  if (credentials && credentials->access_token()) {
    // The record keeps only the SHA-256 of a presented token, so the comparison is made on
    // digests.
    const auto print = sha256_digest(credentials->access_token()->span());
    for (const BearerEntry& e : record->bearers())
      if (!e.rejected && e.token_presented && e.token_fingerprint == print) {
        chosen = &e;
        break;
      }
  } else {
    for (const BearerEntry& e : record->bearers())
      if (!e.rejected) {
        chosen = &e;
        break;
      }
  }
  if (!chosen) return std::nullopt;
  // The record is shared by requests to the same To URI and may have changed since the hold, so
  // the entry counts only if its space was among those held for this transaction.
  for (const ProtectionSpace& space : retry->spaces)
    if (same_space(space, chosen->challenge.proxy, *chosen->challenge.realm)) return chosen->challenge;
  return std::nullopt;
}

}  // namespace tovrek::core
