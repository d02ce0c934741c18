// The allocation: requests and their transactions, retransmission, the
// challenge round, answers, refresh and release, and the stream entry points.
#include "tovrek-nat/turn/client.hpp"

#include <algorithm>

namespace tovrek::nat {

namespace {

// Upper bound for one retransmission wait, so that a large rto or many sends cannot push a
// deadline out without limit.
constexpr Duration kMaxWait = Duration::from_secs(600);
// Used when a Refresh succeeds without a readable lifetime.
constexpr Duration kDefaultLifetime = Duration::from_secs(600);
// Counted per transaction: three different nonces from 438 answers are followed, a fourth 438 ends
// the request.
constexpr size_t kMaxNoncesTried = 3;

// The password-algorithms feature bit of an RFC 8489 nonce. Servers number the
// feature bits from the least significant end (as RFC 8489's own test vector
// and its erratum 6290 do), so the bit is the last of the 24.
bool nonce_promises_password_algorithms(ByteSpan nonce) {
  // The features are three bytes, most significant first, so the last bit of the 24 is bit 0 of
  // index 2. A nonce without a feature field promises nothing.
  auto features = nonce_security_features(nonce);
  return features && ((*features)[2] & 0x01) != 0;
}

// The refresh comes a minute before the end, or halfway for short lifetimes.
Duration refresh_lead(uint32_t lifetime_secs) {
  // The result counts from now, not back from the end: 600 gives 540 s, 121 gives 61 s, 100 gives
  // 50 s. Both branches would give 60 s at 120, so there is no jump between them.
  if (lifetime_secs >= 121) return Duration::from_secs(lifetime_secs - 60);
  return Duration::from_secs(lifetime_secs).divided_by(2);
}

// An absent attribute and one of the wrong size look the same to callers, which then fall back to
// 600 s. A zero is returned as zero, because callers give it a meaning of its own.
std::optional<uint32_t> lifetime_of(const StunMessage& m) {
  auto a = m.find(attr::Lifetime);
  if (!a || a->value.size() != 4) return std::nullopt;
  return load_be32(a->value.data());
}

}  // namespace

TurnClient::TurnClient(TurnSettings settings) : settings_(std::move(settings)) {}

// IDs beyond kPoolSize are dropped without notice; transaction_id_room tells the owner how many
// still fit.
void TurnClient::push_transaction_id(const TransactionId& id) {
  if (pool_.size() < kPoolSize) pool_.push_back(id);
}

// Works once per client, since no path leads back to Idle. Option pairs that cannot go together
// are refused before anything is queued.
Result<void, TurnRequestError> TurnClient::allocate(Instant now) {
  if (state_ != TurnState::Idle) return make_unexpected(TurnRequestError::NotIdle);
  if (settings_.reservation_token && settings_.even_port != EvenPortOption::None)
    return make_unexpected(TurnRequestError::ReservationWithEvenPort);
  if (settings_.reservation_token && settings_.address_family != AddressFamilyOption::None)
    return make_unexpected(TurnRequestError::ReservationWithFamily);
  if (settings_.address_family == AddressFamilyOption::Ipv4AndIpv6 &&
      settings_.even_port == EvenPortOption::ReserveSet)
    return make_unexpected(TurnRequestError::AdditionalFamilyWithEvenPort);
  // No key exists yet, so this first request goes out without credentials and the server's 401
  // brings the realm and nonce. The state changes only after the request is queued, so a failed
  // call leaves the client Idle and it can be tried again.
  if (auto r = send_request(TurnRequest{.kind = TurnRequest::Kind::Allocate}, now); !r) return r;
  state_ = TurnState::Allocating;
  return {};
}

// A release is a Refresh with lifetime 0. The state stays Allocated until the answer arrives;
// success or a 437 then gives the Released event.
Result<void, TurnRequestError> TurnClient::release(Instant now) {
  if (state_ != TurnState::Allocated) return make_unexpected(TurnRequestError::NotAllocated);
  refresh_deadline_.reset();
  return send_request(TurnRequest{.kind = TurnRequest::Kind::Refresh, .lifetime = 0}, now);
}

// Unlike fail alone, this also throws away messages not yet transmitted, even on a client that is
// already closed. A second close pushes no second Failed event.
void TurnClient::close() {
  outgoing_.clear();
  if (state_ == TurnState::Closed) return;
  fail(TurnClientError::of(TurnClientError::Kind::Closed));
}

std::optional<Bytes> TurnClient::poll_transmit() {
  if (outgoing_.empty()) return std::nullopt;
  Bytes b = std::move(outgoing_.front());
  outgoing_.pop_front();
  return b;
}

std::optional<TurnEvent> TurnClient::poll_event() {
  if (events_.empty()) return std::nullopt;
  TurnEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Leaves outgoing_ and events_ alone, so the owner can still drain them after the end.
// request_failed depends on this to get a last release request out.
void TurnClient::shut_down() {
  state_ = TurnState::Closed;
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  holds_.clear();
  dropped_.clear();
  refresh_deadline_.reset();
}

void TurnClient::fail(TurnClientError error) {
  shut_down();
  push_event(TurnEvent{.kind = TurnEvent::Kind::Failed, .error = error});
}

// Starts a new transaction with fresh retry counters. The ID leaves the pool even if writing the
// request then fails.
Result<void, TurnRequestError> TurnClient::send_request(TurnRequest request, Instant now) {
  if (pool_.empty()) return make_unexpected(TurnRequestError::NoTransactionId);
  TransactionId id = pool_.front();
  pool_.pop_front();
  auto bytes = write_request(request, id);
  if (!bytes) return make_unexpected(TurnRequestError::RequestTooLarge);
  // One copy goes to the owner, the other stays in the transaction, because a retransmission must
  // repeat the same bytes under the same ID.
  outgoing_.push_back(*bytes);
  TurnTransaction t;
  t.request = std::move(request);
  t.id = id;
  t.bytes = std::move(*bytes);
  t.sends = 1;
  // Records whether credentials existed when these bytes were written. receive uses it to decide
  // if the answer must verify, and handle_challenge to tell a first challenge from a refusal.
  t.sent_with_key = key_.has_value();
  schedule_retransmission(t, now);
  transactions_.push_back(std::move(t));
  return {};
}

// Expects sends to count the send just made. With rto 500 ms, rc 7 and rm 16 the waits are 0.5, 1,
// 2, 4, 8 and 16 s, then 8 s after the seventh send, so the request fails after 39.5 s.
void TurnClient::schedule_retransmission(TurnTransaction& t, Instant now) const {
  Duration wait;
  // A stream delivers reliably, so there is one long wait and no retransmission; handle_timeout
  // fails the request when it ends.
  if (settings_.stream) {
    wait = settings_.stream_wait;
  } else if (t.sends < settings_.rc) {
    // The zero case keeps the unsigned subtraction from wrapping, and the cap of 16 keeps the
    // shift within range whatever rc is.
    uint32_t shift = std::min<uint32_t>(t.sends == 0 ? 0 : t.sends - 1, 16);
    wait = settings_.rto * (uint64_t{1} << shift);
  } else {
    wait = settings_.rto * settings_.rm;
  }
  wait = std::min(wait, kMaxWait);
  // If the sum cannot be represented, the transaction is due at once.
  t.deadline = now.checked_add(wait).value_or(now);
}

// The pointer goes into a vector and is invalid once a transaction is added or removed. That is
// why IDs, not pointers, are passed between the methods.
TurnTransaction* TurnClient::find_transaction(const TransactionId& id) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(), [&](const TurnTransaction& t) { return t.id == id; });
  return it == transactions_.end() ? nullptr : &*it;
}

// The ID must be present; callers look it up first. Moving the transaction out lets a handler
// clear the whole list or send new requests while it still reads the old request.
TurnTransaction TurnClient::take_transaction(const TransactionId& id) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(), [&](const TurnTransaction& t) { return t.id == id; });
  TurnTransaction t = std::move(*it);
  transactions_.erase(it);
  return t;
}

// Rewrites a challenged request in place with the current credentials and a new ID. The counts of
// challenges and nonces survive, so the limits in handle_challenge hold across all rounds of one
// request.
void TurnClient::reissue(const TransactionId& id, Instant now) {
  TurnTransaction* t = find_transaction(id);
  if (!t) return;
  // reissue_pending stays set, so handle_timeout comes back here instead of resending the old
  // bytes. The owner has to push an ID before that can succeed.
  if (pool_.empty()) {
    t->deadline = now;  // the next timer step tries again
    return;
  }
  // Only looked at here and popped after the write succeeds, so a request that is too large does
  // not use up an ID.
  TransactionId fresh = pool_.front();
  auto bytes = write_request(t->request, fresh);
  if (!bytes) {
    fail_transaction(id, TurnClientError::of(TurnClientError::Kind::RequestTooLarge), now);
    return;
  }
  pool_.pop_front();
  outgoing_.push_back(*bytes);
  t->id = fresh;
  t->bytes = std::move(*bytes);
  // Under its new ID this is a new request to the server, so the retransmission schedule starts
  // from the beginning.
  t->sends = 1;
  t->sent_with_key = key_.has_value();
  t->integrity_failed = false;
  t->reissue_pending = false;
  schedule_retransmission(*t, now);
}

void TurnClient::fail_transaction(const TransactionId& id, TurnClientError error, Instant now) {
  if (!find_transaction(id)) return;
  TurnTransaction t = take_transaction(id);
  request_failed(t.request, error, now);
}

// A failed Allocate or Refresh ends the client, while a failed permission or channel costs only
// itself. The transaction must already be out of the list.
void TurnClient::request_failed(const TurnRequest& request, TurnClientError error, Instant now) {
  switch (request.kind) {
    case TurnRequest::Kind::Allocate:
    case TurnRequest::Kind::Refresh:
      fail(error);
      return;
    case TurnRequest::Kind::CreatePermission:
      for (const IpAddress& a : request.addresses) {
        std::erase_if(permissions_, [&](const TurnPermission& p) { return p.address == a; });
        push_event(TurnEvent{.kind = TurnEvent::Kind::PermissionFailed, .address = a, .error = error});
      }
      // The failed transaction no longer counts as in flight, so addresses that only it named can
      // leave the dropped list.
      forget_settled_drops();
      return;
    case TurnRequest::Kind::ChannelBind: {
      std::erase_if(channels_, [&](const TurnChannel& c) { return c.channel == request.channel && c.peer == request.peer; });
      // TURN does not let a channel number move to another peer right after use, so the pair is
      // remembered for another five minutes.
      holds_.push_back(ChannelHold{now + Duration::from_secs(300), request.peer, request.channel});
      push_event(TurnEvent{.kind = TurnEvent::Kind::ChannelFailed, .peer = request.peer, .channel = request.channel,
                           .error = error});
      if (error.kind == TurnClientError::Kind::ErrorResponse && error.code == 400) {
        // The server's idea of our channels differs from ours: give the
        // allocation back rather than relay to the wrong peer.
        (void)send_request(TurnRequest{.kind = TurnRequest::Kind::Refresh, .lifetime = 0}, now);
        fail(TurnClientError::of(TurnClientError::Kind::ChannelMismatch));
      }
      return;
    }
  }
}

// Sorts by the first byte: 0 to 3 can be STUN, 0x40 to 0x4F is channel data (0x4000 to 0x4FFF),
// and anything else gives a default TurnInput. Consumed means the message was a STUN response and
// needs nothing more from the caller, even if it was ignored.
TurnInput TurnClient::receive(ByteSpan message, Instant now) {
  TurnInput consumed{.kind = TurnInput::Kind::Consumed};
  if (message.empty()) return {};
  if (message[0] > 3) return (message[0] & 0xF0) == 0x40 ? inspect_channel_data(message) : TurnInput{};
  auto parsed = StunMessage::parse_whole(message);
  if (!parsed) return {};
  const StunMessage& m = *parsed;
  if (m.stun_class() == StunClass::Request) return {};
  if (m.stun_class() == StunClass::Indication) return inspect_indication(m);

  TurnTransaction* t = find_transaction(m.transaction_id());
  // Late duplicates end here, as do answers to an ID that reissue has replaced.
  if (!t || t->request.method() != m.method()) return consumed;
  if (check_fingerprint(m) == IntegrityCheck::Invalid) return consumed;
  // A copy, because the handlers remove or renumber the transaction that holds the original.
  TransactionId id = t->id;
  if (m.unknown_required_attributes()) {
    fail_transaction(id, TurnClientError::of(TurnClientError::Kind::UnknownAttribute), now);
    return consumed;
  }
  bool is_error = m.stun_class() == StunClass::ErrorResponse;
  uint16_t code = 0;
  if (is_error) {
    // An error response without a readable code keeps 0 and is later reported as a plain error
    // response.
    if (auto ec = m.error_code()) code = ec->code;
  }
  // Challenges are read before any integrity check: the first one cannot be
  // authenticated, since it is what brings the realm and nonce.
  if (is_error && (code == 401 || code == 438)) {
    handle_challenge(id, m, code, now);
    return consumed;
  }
  // With credentials configured, such an answer does not settle the request, which stays open for
  // another answer or its timeout.
  if (settings_.username && is_unauthenticated_bad_request(m)) return consumed;
  if (t->sent_with_key) {
    if (!key_ || !verify_message_integrity(m, *key_)) {
      // A bad answer does not end the request, since a good one may still follow. The flag only
      // makes a later timeout report IntegrityFailed instead of NoResponse.
      t->integrity_failed = true;
      return consumed;
    }
  }
  if (is_error) {
    handle_error_response(id, m, code, now);
  } else {
    handle_success(id, m, now);
  }
  return consumed;
}

// Checks the challenge completely before storing any of it, so a refused one leaves the current
// key, realm and nonce unchanged. An accepted one replaces them for all later requests too, not
// just this one.
void TurnClient::handle_challenge(const TransactionId& id, const StunMessage& m, uint16_t code, Instant now) {
  TurnTransaction* t = find_transaction(id);
  auto realm = m.find(attr::Realm);
  auto nonce = m.find(attr::Nonce);
  if (m.length() < 24 || !realm || !nonce || !settings_.username) {
    fail_transaction(id, TurnClientError::of(TurnClientError::Kind::CredentialsRefused), now);
    return;
  }
  auto refuse = [&](TurnClientError::Kind k) { fail_transaction(id, TurnClientError::of(k), now); };

  // Stays empty if the server sent no list; the key is then made with MD5 and algorithm_ stays
  // empty.
  std::optional<PasswordAlgorithm> chosen;
  auto algorithms = m.find(attr::PasswordAlgorithms);
  // The nonce says a list was sent, so its absence means it was lost or removed on the way. Going
  // on would fall back to MD5 unnoticed.
  if (!algorithms && nonce_promises_password_algorithms(nonce->value)) {
    refuse(TurnClientError::Kind::MissingPasswordAlgorithms);
    return;
  }
  if (algorithms) {
    ByteSpan v = algorithms->value;
    if (v.size() < 4) {
      refuse(TurnClientError::Kind::NoCommonPasswordAlgorithm);
      return;
    }
    size_t off = 0;
    while (off + 4 <= v.size()) {
      uint16_t alg = load_be16(v.data() + off);
      size_t params = load_be16(v.data() + off + 2);
      // SHA-256 wins wherever it stands in the list and ends the search; MD5 is only remembered in
      // case nothing better follows.
      if (alg == static_cast<uint16_t>(PasswordAlgorithm::Sha256)) {
        chosen = PasswordAlgorithm::Sha256;
        break;
      }
      if (alg == static_cast<uint16_t>(PasswordAlgorithm::Md5) && !chosen) chosen = PasswordAlgorithm::Md5;
      // Parameters are padded to four bytes: a length of 5 takes 8, so the next entry starts 12
      // bytes on. A length running past the end simply ends the loop.
      off += 4 + ((params + 3) & ~size_t{3});
    }
    if (!chosen) {
      refuse(TurnClientError::Kind::NoCommonPasswordAlgorithm);
      return;
    }
  }

  if (code == 438) {
    // A nonce that was already tried will not work the second time, so seeing it again ends the
    // request. The comparison covers the length as well as the bytes.
    bool tried = std::any_of(t->nonces_tried.begin(), t->nonces_tried.end(), [&](const Bytes& n) {
      return std::equal(n.begin(), n.end(), nonce->value.begin(), nonce->value.end());
    });
    if (tried || t->nonces_tried.size() >= kMaxNoncesTried) {
      refuse(TurnClientError::Kind::StaleNonce);
      return;
    }
    t->nonces_tried.emplace_back(nonce->value.begin(), nonce->value.end());
  } else {
    bool same_realm = std::equal(realm_.begin(), realm_.end(), realm->value.begin(), realm->value.end());
    // A 401 to a request that carried credentials for the same realm means they were refused. A
    // different realm gets one new try, and a second 401 within one transaction always ends it.
    if ((t->sent_with_key && same_realm) || t->challenges >= 1) {
      refuse(TurnClientError::Kind::CredentialsRefused);
      return;
    }
    t->challenges = 1;
  }

  key_ = long_term_key(settings_.username->span(), realm->value, settings_.password.span(),
                       chosen.value_or(PasswordAlgorithm::Md5));
  realm_.assign(realm->value.begin(), realm->value.end());
  nonce_.assign(nonce->value.begin(), nonce->value.end());
  // RFC 8489 has the client send the list back as received, so the raw bytes are kept. A challenge
  // without a list must clear the one from an earlier challenge.
  if (algorithms) {
    password_algorithms_ = Bytes(algorithms->value.begin(), algorithms->value.end());
  } else {
    password_algorithms_.reset();
  }
  algorithm_ = chosen;
  // Set before the call, so that the timer can finish the job if reissue finds the pool empty.
  t->reissue_pending = true;
  reissue(id, now);
}

// Taking the transaction first means a duplicate of the same answer finds nothing and is ignored.
void TurnClient::handle_success(const TransactionId& id, const StunMessage& m, Instant now) {
  TurnTransaction t = take_transaction(id);
  switch (t.request.kind) {
    case TurnRequest::Kind::Allocate: {
      std::vector<SocketAddress> relayed;
      // Addresses that do not decode are skipped; the allocation fails only if none is left.
      for (const StunAttribute& a : m.find_all(attr::XorRelayedAddress)) {
        if (auto addr = decode_xor_address(a.value, m.transaction_id())) relayed.push_back(*addr);
      }
      if (relayed.empty()) {
        fail(TurnClientError::of(TurnClientError::Kind::EmptySuccess));
        return;
      }
      AddressFamilyOption family = settings_.address_family;
      // Checked only when exactly one family was asked for; one address of the other family then
      // fails the whole allocation.
      if (family == AddressFamilyOption::Ipv4 || family == AddressFamilyOption::Ipv6) {
        bool want_v4 = family == AddressFamilyOption::Ipv4;
        for (const SocketAddress& a : relayed) {
          if (a.ip().is_v4() != want_v4) {
            fail(TurnClientError::of(TurnClientError::Kind::UnexpectedRelayedFamily));
            return;
          }
        }
      }
      uint32_t lifetime = 600;
      if (auto l = lifetime_of(m)) {
        // A lifetime of zero would be an allocation that has already ended, so it counts as an
        // empty success.
        if (*l == 0) {
          fail(TurnClientError::of(TurnClientError::Kind::EmptySuccess));
          return;
        }
        lifetime = *l;
      }
      state_ = TurnState::Allocated;
      relayed_ = std::move(relayed);
      mapped_ = m.xor_mapped_address();
      if (auto token = m.find(attr::ReservationToken); token && token->value.size() == 8) {
        std::array<uint8_t, 8> v{};
        std::copy(token->value.begin(), token->value.end(), v.begin());
        reservation_token_ = v;
      }
      df_usable_ = settings_.dont_fragment && !df_refused_;
      refresh_deadline_ = now + refresh_lead(lifetime);
      push_event(TurnEvent{.kind = TurnEvent::Kind::Allocated, .mapped = mapped_, .relayed = relayed_.front(),
                           .lifetime = Duration::from_secs(lifetime)});
      for (size_t i = 1; i < relayed_.size(); ++i)
        push_event(TurnEvent{.kind = TurnEvent::Kind::AdditionalRelayed, .relayed = relayed_[i]});
      // With two families requested, the server may grant one and explain the other here, and the
      // allocation stands. Byte 0 is the family, the low three bits of byte 2 the hundreds and
      // byte 3 the rest: 4 and 40 give 440.
      if (auto e = m.find(attr::AddressErrorCode); e && e->value.size() >= 4) {
        uint8_t fam = e->value[0];
        uint8_t cls = e->value[2] & 7;
        uint8_t number = e->value[3];
        if ((fam == 1 || fam == 2) && cls >= 3 && cls <= 6 && number <= 99)
          push_event(TurnEvent{.kind = TurnEvent::Kind::AdditionalFamilyFailed,
                               .code = static_cast<uint16_t>(cls * 100 + number),
                               .family = fam == 1 ? IpAddress::Family::V4 : IpAddress::Family::V6});
      }
      maintain(now);
      return;
    }
    case TurnRequest::Kind::Refresh: {
      auto l = lifetime_of(m);
      // Either side can end the allocation: our request asked for zero, or the server answered
      // zero. A missing lifetime does not compare equal to zero.
      if (t.request.lifetime == 0u || l == 0u) {
        shut_down();
        push_event(TurnEvent{.kind = TurnEvent::Kind::Released});
        return;
      }
      uint32_t lifetime = l.value_or(static_cast<uint32_t>(kDefaultLifetime.secs()));
      refresh_deadline_ = now + refresh_lead(lifetime);
      push_event(TurnEvent{.kind = TurnEvent::Kind::Refreshed, .lifetime = Duration::from_secs(lifetime)});
      return;
    }
    case TurnRequest::Kind::CreatePermission:
      for (const IpAddress& a : t.request.addresses) permission_granted(a, now);
      // Comes after the grants, because the dropped list marks peers whose grant is not to be
      // recorded.
      forget_settled_drops();
      return;
    case TurnRequest::Kind::ChannelBind: {
      auto it = std::find_if(channels_.begin(), channels_.end(), [&](const TurnChannel& c) {
        return c.channel == t.request.channel && c.peer == t.request.peer;
      });
      // The channel may have been given up while the request was in flight; the answer then
      // changes nothing and gives no event.
      if (it == channels_.end()) return;
      // A binding lasts ten minutes and is renewed one minute before its end. It also installs a
      // permission for the peer's address, hence the grant below.
      it->expiry = now + Duration::from_secs(600);
      it->refresh_at = now + Duration::from_secs(540);
      permission_granted(t.request.peer.ip(), now);
      push_event(TurnEvent{.kind = TurnEvent::Kind::ChannelBound, .peer = t.request.peer, .channel = t.request.channel});
      return;
    }
  }
}

void TurnClient::handle_error_response(const TransactionId& id, const StunMessage& m, uint16_t code, Instant now) {
  TurnTransaction t = take_transaction(id);
  using K = TurnClientError::Kind;
  // The server no longer knows the allocation. For a release that is the wanted result, for an
  // ordinary refresh it is fatal.
  if (t.request.kind == TurnRequest::Kind::Refresh && code == 437) {
    if (t.request.lifetime == 0u) {
      shut_down();
      push_event(TurnEvent{.kind = TurnEvent::Kind::Released});
      return;
    }
    request_failed(t.request, TurnClientError::of(K::AllocationMismatch), now);
    return;
  }
  if (t.request.kind == TurnRequest::Kind::Allocate) {
    // The port options may be what the server cannot satisfy, so the Allocate is tried once more.
    // The flag is set before the new request is written and never cleared, which limits this to
    // one retry. If the retry cannot be queued, the 508 is reported below.
    if (code == 508 && !options_dropped_ &&
        (settings_.even_port != EvenPortOption::None || settings_.reservation_token)) {
      options_dropped_ = true;
      if (send_request(t.request, now)) return;
    } else if (code == 420 && settings_.dont_fragment && !df_refused_) {
      bool lists_df = false;
      if (auto u = m.find(attr::UnknownAttributes)) {
        // The attribute is a list of 16-bit types, and an odd last byte is ignored. A retry makes
        // sense only if DONT-FRAGMENT is among the types refused.
        for (size_t i = 0; i + 2 <= u->value.size(); i += 2)
          if (load_be16(u->value.data() + i) == attr::DontFragment) lists_df = true;
      }
      if (lists_df) {
        df_refused_ = true;
        if (send_request(t.request, now)) return;
      }
    }
  }
  TurnClientError error;
  switch (code) {
    case 403: error = TurnClientError::of(K::Forbidden); break;
    case 420: error = TurnClientError::of(K::UnknownAttribute); break;
    case 437: error = TurnClientError::of(K::AllocationMismatch); break;
    case 440: error = TurnClientError::of(K::FamilyNotSupported); break;
    case 441: error = TurnClientError::of(K::WrongCredentials); break;
    case 442: error = TurnClientError::of(K::TransportNotSupported); break;
    case 443: error = TurnClientError::of(K::PeerFamilyMismatch); break;
    case 486: error = TurnClientError::of(K::AllocationQuota); break;
    case 508: error = TurnClientError::of(K::InsufficientCapacity); break;
    case 300:
      if (auto alt = m.alternate_server()) {
        error = TurnClientError::redirected(*alt);
      } else {
        error = TurnClientError::error_response(300);
      }
      break;
    // A 400 has to arrive here with its code intact, because request_failed looks for exactly that
    // on a ChannelBind.
    default: error = TurnClientError::error_response(code); break;
  }
  request_failed(t.request, error, now);
}

void TurnClient::handle_timeout(Instant now) {
  if (state_ == TurnState::Closed) return;
  // The IDs are collected first, since handling one transaction can remove others or move them
  // within the vector.
  std::vector<TransactionId> due;
  for (const TurnTransaction& t : transactions_)
    if (t.deadline <= now) due.push_back(t.id);
  for (const TransactionId& id : due) {
    TurnTransaction* t = find_transaction(id);
    if (!t) continue;
    // Tested before the send count: a challenged request waiting for an ID must neither be resent
    // with its old credentials nor time out.
    if (t->reissue_pending) {
      reissue(id, now);
    } else if ((settings_.stream && t->sends >= 1) || (!settings_.stream && t->sends >= settings_.rc)) {
      auto kind = t->integrity_failed ? TurnClientError::Kind::IntegrityFailed : TurnClientError::Kind::NoResponse;
      fail_transaction(id, TurnClientError::of(kind), now);
    } else {
      outgoing_.push_back(t->bytes);
      ++t->sends;
      schedule_retransmission(*t, now);
    }
    // A failed Allocate or Refresh has closed the client, and maintain must not run after that.
    if (state_ == TurnState::Closed) return;
  }
  maintain(now);
}

// A release counts too, as it is also a Refresh.
bool TurnClient::refresh_in_flight() const {
  return std::any_of(transactions_.begin(), transactions_.end(),
                     [](const TurnTransaction& t) { return t.request.kind == TurnRequest::Kind::Refresh; });
}

// Before the allocation exists only transactions count, and a closed client has none, so the
// result is then empty.
std::optional<Instant> TurnClient::next_deadline() const {
  std::optional<Instant> best;
  auto consider = [&](std::optional<Instant> i) {
    if (i && (!best || *i < *best)) best = i;
  };
  for (const TurnTransaction& t : transactions_) consider(t.deadline);
  if (state_ != TurnState::Allocated) return best;
  consider(refresh_deadline_);
  for (const TurnPermission& p : permissions_) {
    // With a request under way the refresh time may already have passed. Reporting it would wake
    // the owner again and again with nothing to do, so only the expiry counts.
    if (permission_in_flight(p.address)) {
      consider(p.expiry);
    } else {
      consider(p.refresh_at);
      consider(p.expiry);
    }
  }
  for (const TurnChannel& c : channels_) {
    if (channel_in_flight(c.channel)) {
      consider(c.expiry);
    } else {
      consider(c.refresh_at);
      consider(c.expiry);
    }
  }
  return best;
}

// Once closed or after a framing error, bytes are dropped: with the message boundaries lost,
// nothing after the error could be cut correctly.
void TurnClient::stream_receive(ByteSpan bytes) {
  if (!settings_.stream || state_ == TurnState::Closed || stream_buffer_.error()) return;
  stream_buffer_.append(bytes);
}

// Handles at most one message per call, so the owner repeats it until the result is empty.
Result<std::optional<TurnInput>, TurnStreamError> TurnClient::process_stream(Bytes& out, Instant now) {
  out.clear();
  auto next = stream_buffer_.next_message();
  if (!next) {
    close();
    return make_unexpected(next.error());
  }
  if (!*next) return std::optional<TurnInput>{};
  out.assign((*next)->begin(), (*next)->end());
  return std::optional<TurnInput>{receive(out, now)};
}

// Has no effect over UDP, where there is no connection whose end could matter.
void TurnClient::stream_closed() {
  if (settings_.stream) close();
}

}  // namespace tovrek::nat
