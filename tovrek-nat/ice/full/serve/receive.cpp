// The receive path: which consumer a datagram belongs to (a gathering
// exchange, a relay's TURN client, the checks), the answers to the peer's
// checks, and the matching of responses to this agent's own checks.
#include "tovrek-nat/ice/full/serve/receive.hpp"

#include <algorithm>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/stun/integrity.hpp"

namespace tovrek::nat {

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
// Answers to requests that fail authentication may fill half the queue only.
constexpr size_t kReplyQueueLimit = IceAgent::kMaxTransmits / 2;

// The size test comes first because the later tests read header bytes. A first byte below 4 means
// the top two bits are zero, as STUN requires, so an RTP packet starting with 128 fails here. The
// length field must be a multiple of 4: 8 passes, 10 does not.
bool looks_like_stun(ByteSpan d) {
  return d.size() >= 20 && d[0] < 4 && load_be32(d.data() + 4) == kMagicCookie && load_be16(d.data() + 2) % 4 == 0;
}

std::optional<size_t> host_base_at(const IceAgentRecord& agent, const SocketAddress& local) {
  for (size_t b = 0; b < agent.host_bases.size(); ++b)
    if (agent.host_bases[b].address == local) return b;
  return std::nullopt;
}

// The colon must directly follow the fragment: for "abcd", "abcd:wxyz" matches but "abcde:wxyz"
// and a bare "abcd" do not. The strict size test keeps the index of the colon in range.
bool starts_with_fragment(std::string_view username, std::string_view ufrag) {
  return username.size() > ufrag.size() && username.substr(0, ufrag.size()) == ufrag && username[ufrag.size()] == ':';
}

std::string_view username_text(const StunMessage& m) {
  auto u = m.username();
  return u ? as_text(*u) : std::string_view{};
}

}  // namespace

// Tries the consumers in a fixed order: gathering exchanges, then relays, then the host
// candidate's checks. The first one that takes the datagram ends the search.
ReceiveOutcome IceAgent::receive(const SocketAddress& local, const SocketAddress& remote, ByteSpan bytes,
                                 Instant now) {
  auto base = host_base_at(*this, local);
  if (!base) return ReceiveOutcome::not_mine();

  for (size_t g = 0; g < gather_transactions.size(); ++g) {
    GatherTransaction& t = gather_transactions[g];
    if (t.base != *base || t.server != remote) continue;
    TransactionOutcome outcome = t.transaction.receive(bytes);
    // An ignored datagram is not consumed: another exchange with the same server, a relay or a
    // check may still be waiting for it.
    if (outcome.kind == TransactionOutcome::Kind::Ignored) continue;
    // Returning right after this call means that t and the loop index are not used again, whatever
    // the call does to the list.
    gather_transaction_done(g, GatherProgress{outcome}, now);
    return ReceiveOutcome::consumed();
  }

  for (size_t r = 0; r < relays.size(); ++r) {
    IceRelay& relay = relays[r];
    if (relay.base != *base || relay.server != remote || !relay.handle.shared()) continue;
    // A client that runs over a stream does not get its input from datagrams, so the search goes
    // on.
    if (relay.handle.shared()->uses_stream()) continue;
    // Tested before the normal path, because a released relay must not deliver data to the checks.
    if (relay.state == RelayState::Released || relay.handle.released()) return released_relay_input(r, bytes, now);
    // Both relay paths feed the transaction ids before the client sees the datagram; keep that
    // order.
    feed_relay_transaction_ids(r);
    TurnInput input = relay.handle.shared()->receive(bytes, now);
    return relay_input(r, input, bytes, now);
  }

  for (size_t c = 0; c < local_candidate_list.size(); ++c) {
    const LocalCandidate& cand = local_candidate_list[c];
    // Nothing is wrapped here, so the payload range is the whole datagram.
    if (cand.kind == CandidateType::Host && cand.address == local)
      return serve_check(c, remote, bytes, 0, bytes.size(), now);
  }
  return ReceiveOutcome::not_mine();
}

// Acts on what the TURN client made of the input. The relay is polled after data as well as after
// control messages, so that changes in the client are picked up before anything else happens.
ReceiveOutcome IceAgent::relay_input(size_t r, const TurnInput& input, ByteSpan bytes, Instant now) {
  if (r >= relays.size() || relays[r].state == RelayState::Released || relays[r].handle.released())
    return ReceiveOutcome::not_mine();
  switch (input.kind) {
    case TurnInput::Kind::Data: {
      poll_relay(r, now);
      // Read after poll_relay, so the value reflects whatever that call did to the relay.
      std::optional<size_t> candidate = relays[r].candidate;
      // Data is dropped, yet still consumed, when the relay has no candidate to credit it to or
      // when the range runs past the buffer.
      if (!candidate || input.offset + input.length > bytes.size()) return ReceiveOutcome::consumed();
      ByteSpan data = bytes.subspan(input.offset, input.length);
      // The view starts at the payload while the range still counts from the outer datagram: 160
      // bytes after a 4-byte ChannelData header are passed as a 160-byte view with the range 4 to
      // 164.
      return serve_check(*candidate, input.peer, data, input.offset, input.offset + input.length, now);
    }
    case TurnInput::Kind::Consumed:
    case TurnInput::Kind::Icmp:
      poll_relay(r, now);
      return ReceiveOutcome::consumed();
    case TurnInput::Kind::NotTurn:
      return ReceiveOutcome::not_mine();
  }
  return ReceiveOutcome::not_mine();
}

// A released relay carries no more data, but its client still waits for the
// answer to the LIFETIME 0 Refresh that gave the allocation back (and
// retransmits it from the timer step until then): the server's own messages
// still go to the client, which closes on that answer.
ReceiveOutcome IceAgent::released_relay_input(size_t r, ByteSpan bytes, Instant now) {
  // The caller must have checked that shared() is not null, as receive does.
  SharedTurnClient& shared = *relays[r].handle.shared();
  // Both cases are turned away before the client is given the datagram, so relayed data cannot
  // affect its state.
  if (shared.state() == TurnState::Closed || shared.unwrap_data(bytes)) return ReceiveOutcome::not_mine();
  feed_relay_transaction_ids(r);
  TurnInput input = shared.receive(bytes, now);
  if (input.kind == TurnInput::Kind::NotTurn || input.kind == TurnInput::Kind::Data) return ReceiveOutcome::not_mine();
  poll_relay(r, now);
  return ReceiveOutcome::consumed();
}

// `bytes` is the datagram's STUN view (the relayed data for a relay), while
// [start, end) places the payload in what the caller handed in.
ReceiveOutcome IceAgent::serve_check(size_t candidate, const SocketAddress& source, ByteSpan bytes, size_t start,
                                     size_t end, Instant now) {
  if (candidate >= local_candidate_list.size()) return ReceiveOutcome::not_mine();
  const LocalCandidate& local = local_candidate_list[candidate];
  // Whatever is not STUN is handed back as media, labelled with the candidate's stream and
  // component and the range in the caller's buffer.
  if (!looks_like_stun(bytes)) return ReceiveOutcome::media(local.stream, local.component, start, end);
  auto parsed = StunMessage::parse_whole(bytes);
  // Bytes that look like STUN but do not parse are swallowed, not passed on as media.
  if (!parsed) return ReceiveOutcome::consumed();
  const StunMessage& m = *parsed;

  switch (m.stun_class()) {
    case StunClass::SuccessResponse:
    case StunClass::ErrorResponse: {
      // Only a lookup: the check stays in the list until the response has been verified, so a bad
      // response leaves it waiting for the real one.
      const CheckTransaction* it = checks.find(m.transaction_id());
      if (!it) return ReceiveOutcome::consumed();
      if (m.method() != kMethodBinding || check_fingerprint(m) == IntegrityCheck::Invalid)
        return ReceiveOutcome::consumed();
      // The attribute present in the response picks the algorithm, and the key is the one kept
      // with the check.
      IntegrityCheck integrity = m.find(attr::MessageIntegritySha256) ? verify_message_integrity_sha256(m, it->key.span())
                                                                     : verify_message_integrity_sha1(m, it->key.span());
      if (integrity != IntegrityCheck::Valid) return ReceiveOutcome::consumed();
      // A valid response ends the check: swap-remove keeps the removal cheap.
      CheckTransaction check = *checks.take(m.transaction_id());
      // A check sent from candidate 2 and answered on candidate 3, or answered from another
      // address than it was sent to, is not symmetric and cannot make the pair succeed.
      const bool symmetric = check.local_candidate == candidate && check.remote == source;
      const bool success = m.stun_class() == StunClass::SuccessResponse;
      if (check.kind == CheckKind::Consent) {
        consent_response(check, symmetric, m, now);
      } else if (check.abandoned) {
        // An abandoned check may still succeed late, but its errors and asymmetric answers change
        // nothing.
        if (symmetric && success) check_succeeded(check, m, now);
      } else if (!symmetric) {
        check_failed(check.pair_id, check.use_candidate, PathOutcome::of(PathOutcome::Kind::Unusable), now);
      } else if (success) {
        check_succeeded(check, m, now);
      } else {
        // An error response without an error code is recorded as refused with 0.
        uint16_t code = m.error_code() ? m.error_code()->code : 0;
        // A role conflict goes to role_conflict and is not recorded here as a failure of the pair.
        if (code == 487) {
          role_conflict(check, now);
        } else {
          check_failed(check.pair_id, check.use_candidate, PathOutcome::refused(code), now);
        }
      }
      return ReceiveOutcome::consumed();
    }
    case StunClass::Indication:
      return ReceiveOutcome::consumed();
    case StunClass::Request:
      break;
  }

  // Requests that already use the pending credentials are authenticated and held without an
  // answer. If authentication fails, the request falls through to answer_request like any other.
  if (pending_credentials && starts_with_fragment(username_text(m), pending_credentials->ufrag)) {
    BindingAuth auth = authenticate_binding_request(m, pending_credentials->ufrag, pending_credentials->pwd.span());
    if (auth.kind == BindingAuth::Kind::Authenticated) {
      // A retransmission replaces its earlier copy. Doing this before the size test means that a
      // repeat arriving at a full list does not push out another check.
      std::erase_if(held_checks, [&](const HeldCheck& h) { return h.transaction_id == m.transaction_id(); });
      if (held_checks.size() >= kMaxHeldChecks) held_checks.erase(held_checks.begin());
      // The bytes are copied because the caller's span is only a view and the held check outlives
      // this call.
      held_checks.push_back(HeldCheck{.request = Bytes(bytes.begin(), bytes.end()),
                                      .arrival = now,
                                      .source = source,
                                      .local_candidate = candidate,
                                      .transaction_id = m.transaction_id()});
      return ReceiveOutcome::consumed();
    }
  }
  answer_request(candidate, source, m, now);
  return ReceiveOutcome::consumed();
}

// Authenticates a request, settles the role, queues the reply and passes the check on. The
// candidate index must be valid; serve_check has tested it.
void IceAgent::answer_request(size_t candidate, const SocketAddress& source, const StunMessage& m, Instant now) {
  std::string_view username = username_text(m);
  const IceCredentials* credentials = &local_credentials;
  bool current = true;
  // A username that starts with an earlier path's fragment is checked with that path's password,
  // so a peer still using it gets its answers.
  for (const PreviousPath& p : previous_paths) {
    if (starts_with_fragment(username, p.local_credentials.ufrag)) {
      credentials = &p.local_credentials;
      current = false;
      break;
    }
  }
  // Copied: answering may change the role but never the credentials.
  const IceCredentials used = *credentials;
  const size_t s = local_candidate_list[candidate].stream;

  BindingAuth auth = authenticate_binding_request(m, used.ufrag, used.pwd.span());
  // Ignore ends without any reply, while Reply carries a ready error message to send.
  if (auth.kind == BindingAuth::Kind::Ignore) return;
  if (auth.kind == BindingAuth::Kind::Reply) {
    if (transmits.size() < kReplyQueueLimit) {
      // The counter stops at its maximum instead of wrapping to zero.
      queue_transmit(candidate, source, std::move(auth.reply));
    } else if (dropped_transmits != UINT64_MAX) {
      ++dropped_transmits;
    }
    return;
  }
  // A request naming another remote fragment is dropped silently. While the remote credentials are
  // unknown there is nothing to compare with, and the check goes on as an early one.
  if (current && s < streams.size() && streams[s].remote_credentials &&
      streams[s].remote_credentials->ufrag != auth.remote_ufrag)
    return;

  auto refuse = [&](uint16_t code, std::string_view reason) {
    if (auto reply = build_binding_error(m, code, reason, used.pwd.span(), auth.sha256))
      queue_transmit(candidate, source, std::move(*reply));
  };

  std::optional<uint32_t> priority;
  if (auto a = m.find(attr::Priority); a && a->value.size() == 4) {
    uint32_t v = load_be32(a->value.data());
    // A value of 0 or from 0x80000000 upwards counts as missing and leads to the 400 reply, as
    // does an attribute that is not 4 bytes long.
    if (v >= 1 && v <= 0x7FFFFFFFu) priority = v;
  }
  if (!priority) return refuse(400, "missing priority");

  // The conflict test works on a copy, so a request refused with 487 leaves the role as it was.
  IceRole after = role;
  if (check_role_conflict(after, tie_breaker, m, false)) return refuse(487, "role conflict");
  set_role(after);

  const bool use_candidate = m.has_use_candidate();
  // Has to follow set_role, because the test depends on the role that the conflict check settled.
  // It also precedes the success reply, so a refused nomination is never confirmed first.
  if (current && role == IceRole::Controlled && use_candidate &&
      !check_admissible(candidate, source, auth.remote_ufrag))
    return refuse(400, "nomination not accepted");

  // Queued before take_check, so the answer goes in ahead of anything that call queues. If no
  // reply can be built, the check is still taken.
  if (auto reply = build_binding_success(m, source, used.pwd.span(), auth.sha256))
    queue_transmit(candidate, source, std::move(*reply));
  // Requests on an earlier path are answered but do not feed the current checks.
  if (!current) return;

  take_check(EarlyCheck{.remote_ufrag = auth.remote_ufrag,
                        .source = source,
                        .local = candidate,
                        .priority = *priority,
                        .use_candidate = use_candidate},
             now);
}

// Says who a datagram belongs to without processing it: the tests resemble those of receive, but
// no integrity is verified.
DatagramOwner IceAgent::owns_datagram(const SocketAddress& local, const SocketAddress& remote,
                                      ByteSpan bytes) const {
  auto base = host_base_at(*this, local);
  if (!base) return DatagramOwner::Foreign;

  auto stun_test = [&](const SocketAddress& source, ByteSpan d) {
    auto known_source = [&] {
      return std::any_of(remote_candidates.begin(), remote_candidates.end(),
                         [&](const RemoteCandidate& r) { return r.address == source; }) ||
             std::any_of(previous_paths.begin(), previous_paths.end(),
                         [&](const PreviousPath& p) { return p.remote == source; });
    };
    // Media has no marker of its own, so only a known remote candidate or a previous path's remote
    // makes it the agent's.
    if (!looks_like_stun(d)) return known_source() ? DatagramOwner::Agent : DatagramOwner::Foreign;
    auto m = StunMessage::parse_whole(d);
    if (!m) return DatagramOwner::Foreign;
    switch (m->stun_class()) {
      case StunClass::Indication:
        return known_source() ? DatagramOwner::Agent : DatagramOwner::Foreign;
      case StunClass::SuccessResponse:
      case StunClass::ErrorResponse:
        // A matching transaction id is enough here; serve_check does the verification.
        return checks.find(m->transaction_id()) ? DatagramOwner::Agent : DatagramOwner::Foreign;
      case StunClass::Request: break;
    }
    std::string_view username = username_text(*m);
    for (const IceStream& s : streams) {
      // The whole username must match, local fragment first: "abcd:wxyz" for local "abcd" and
      // remote "wxyz". Streams without remote credentials cannot match.
      if (s.remote_credentials && username == local_credentials.ufrag + ":" + s.remote_credentials->ufrag)
        return DatagramOwner::Agent;
    }
    for (const PreviousPath& p : previous_paths) {
      if (username == p.local_credentials.ufrag + ":" + p.remote_credentials.ufrag) return DatagramOwner::Agent;
    }
    // For the pending credentials only the local part is compared.
    if (pending_credentials && starts_with_fragment(username, pending_credentials->ufrag)) return DatagramOwner::Agent;
    return DatagramOwner::Foreign;
  };

  for (const IceRelay& relay : relays) {
    if (relay.base != *base || relay.server != remote || !relay.handle.shared()) continue;
    auto data = relay.handle.shared()->unwrap_data(bytes);
    if (relay.state == RelayState::Released || relay.handle.released()) {
      // Only the answers its client still waits for.
      return data || relay.handle.shared()->state() == TurnState::Closed ? DatagramOwner::Foreign
                                                                          : DatagramOwner::RelayClient;
    }
    // Whatever the server sends that is not relayed data is meant for the TURN client.
    if (!data) return DatagramOwner::RelayClient;
    if (data->offset + data->length > bytes.size()) return DatagramOwner::Foreign;
    // Relayed data is judged by the peer it came from, not by the server's address.
    return stun_test(data->peer, bytes.subspan(data->offset, data->length));
  }
  for (const GatherTransaction& t : gather_transactions) {
    // The address pair alone decides here, whatever the datagram contains. Relays were tested
    // first, so a server that is also a relay's does not get this far.
    if (t.base == *base && t.server == remote) return DatagramOwner::Agent;
  }
  return stun_test(remote, bytes);
}

}  // namespace tovrek::nat
