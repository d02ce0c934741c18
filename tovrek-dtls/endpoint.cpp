#include "tovrek-dtls/endpoint.hpp"

#include <algorithm>

#include "tovrek-dtls/peer_certificate.hpp"

namespace tovrek::dtls {

using tl::unexpected;

std::string to_string(const HandshakeRole& r) { return r == HandshakeRole::Client ? "Client" : "Server"; }
std::string to_string(const EndpointState& s) {
  switch (s) {
    case EndpointState::Handshaking: return "Handshaking";
    case EndpointState::Connected: return "Connected";
    case EndpointState::Failed: return "Failed";
    case EndpointState::Closed: return "Closed";
  }
  return "Failed";
}

DtlsConfig DtlsConfig::make(HandshakeRole role, Bytes certificate, crypto::P256PrivateKey private_key,
                            std::vector<Fingerprint> fingerprints) {
  return DtlsConfig{.certificate = std::move(certificate),
                    .fingerprints = std::move(fingerprints),
                    .private_key = std::move(private_key),
                    .role = role};
}

DtlsResult<DtlsConfig> check_dtls_config(DtlsConfig c) {
  if (c.fingerprints.empty() || c.srtp_profiles.empty()) return unexpected(DtlsError::Malformed);
  for (size_t i = 0; i < c.srtp_profiles.size(); ++i) {
    uint16_t p = c.srtp_profiles[i];
    if (p > 8 || !((0x186u >> p) & 1)) return unexpected(DtlsError::Malformed);
    for (size_t j = 0; j < i; ++j)
      if (c.srtp_profiles[j] == p) return unexpected(DtlsError::Malformed);
  }
  if (c.initial_timeout.is_zero() || c.max_timeout < c.initial_timeout) return unexpected(DtlsError::Malformed);
  if (c.mtu < 50) return unexpected(DtlsError::MtuTooSmall);
  auto info = parse_peer_certificate(c.certificate);
  if (!info) return unexpected(info.error());
  auto key = parse_ec_public_key(*info);
  if (!key) return unexpected(key.error());
  if (!(*key == c.private_key.public_key())) return unexpected(DtlsError::Malformed);
  c.certificate.shrink_to_fit();
  return c;
}

namespace {

// The order n of the P-256 group, big-endian.
constexpr uint8_t kP256Order[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                    0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

std::optional<crypto::P256PrivateKey> draw_ephemeral_key(crypto::Entropy& generator) {
  for (int i = 0; i < 32; ++i) {
    SecretArray<32> candidate(generator.draw());
    ByteSpan c = candidate.span();
    bool zero = std::all_of(c.begin(), c.end(), [](uint8_t b) { return b == 0; });
    bool below = std::lexicographical_compare(c.begin(), c.end(), std::begin(kP256Order), std::end(kP256Order));
    if (zero || !below) continue;
    auto key = crypto::P256PrivateKey::from_scalar(c);
    if (key) return std::move(*key);
  }
  return std::nullopt;
}

bool is_fatal_description(uint8_t d) {
  switch (d) {
    case 10: case 20: case 22: case 30: case 40: case 47: case 48: case 49:
    case 50: case 51: case 70: case 71: case 80: case 110: return true;
    default: return false;
  }
}

}  // namespace

DtlsEndpoint::DtlsEndpoint(DtlsConfig config)
    : config_(std::move(config)),
      records_(config_.mtu),
      current_timeout_(config_.initial_timeout),
      reassembly_(ReassemblyLimits{config_.max_message_length, config_.max_fragment_ranges,
                                   config_.reassembly_budget, config_.message_window}) {}

DtlsResult<std::unique_ptr<DtlsEndpoint>> DtlsEndpoint::create(HandshakeRole role, Bytes certificate,
                                                               crypto::P256PrivateKey private_key,
                                                               std::vector<Fingerprint> fingerprints,
                                                               std::vector<uint16_t> srtp_profiles,
                                                               crypto::Entropy& generator) {
  DtlsConfig c = DtlsConfig::make(role, std::move(certificate), std::move(private_key), std::move(fingerprints));
  c.srtp_profiles = std::move(srtp_profiles);
  return create(std::move(c), generator);
}

DtlsResult<std::unique_ptr<DtlsEndpoint>> DtlsEndpoint::create(DtlsConfig config, crypto::Entropy& generator) {
  auto checked = check_dtls_config(std::move(config));
  if (!checked) return unexpected(checked.error());
  std::unique_ptr<DtlsEndpoint> e(new DtlsEndpoint(std::move(*checked)));
  e->hello_random_ = generator.draw();
  auto ephemeral = draw_ephemeral_key(generator);
  if (!ephemeral) return unexpected(DtlsError::Exhausted);
  if (e->config_.role == HandshakeRole::Server) {
    ServerRoleData s;
    s.random = e->hello_random_;
    s.ephemeral = std::move(*ephemeral);
    s.cookie_secret = SecretArray<32>(generator.draw());
    e->role_ = std::move(s);
  } else {
    ClientRoleData c;
    c.hello.random = e->hello_random_;
    c.hello.cipher_suites = {0xC02B, 0xC02F};
    c.hello.compression_methods = {0};
    auto ext = build_hello_extensions(e->config_.srtp_profiles);
    if (!ext) return unexpected(ext.error());
    c.hello.extensions = std::move(*ext);
    Bytes probe;
    TOVREK_TRY(write_client_hello(probe, c.hello));
    c.ephemeral = std::move(*ephemeral);
    e->role_ = std::move(c);
  }
  return e;
}

Result<void, DtlsFailure> DtlsEndpoint::start(Instant now) {
  auto* client = std::get_if<ClientRoleData>(&role_);
  if (!client || state_ != EndpointState::Handshaking) return {};
  Bytes body;
  if (auto w = write_client_hello(body, client->hello); !w) return unexpected(internal_failure(w.error()));
  restart_transcript();
  auto entry = build_handshake_message(kClientHello, body);
  if (!entry) return unexpected(internal_failure(entry.error()));
  return send_flight({std::move(*entry)}, true, now);
}

std::optional<Bytes> DtlsEndpoint::poll_transmit() { return records_.pop_datagram(); }

std::optional<DtlsEvent> DtlsEndpoint::poll_event() {
  if (events_.empty()) return std::nullopt;
  DtlsEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// ---- timer ----

void DtlsEndpoint::handle_timeout(Instant now) {
  if (state_ != EndpointState::Handshaking || !deadline_ || now < *deadline_) return;
  if (expiries_ >= config_.max_retransmissions) {
    enter_terminal(EndpointState::Failed);
    events_.push_back(FailedEvent{{FailureKind::Timeout, 0}});
    return;
  }
  ++expiries_;
  current_timeout_ = std::min(current_timeout_ * 2, config_.max_timeout);
  deadline_ = now.saturating_add(current_timeout_);
  if (auto t = transmit_flight(now); !t) fail_handshake(t.error());
}

// ---- flights ----

DtlsResult<FlightEntry> DtlsEndpoint::build_handshake_message(uint8_t msg_type, ByteSpan body) {
  if (next_send_seq_ == 65535) return unexpected(DtlsError::Exhausted);
  if (body.size() >= (1u << 24)) return unexpected(DtlsError::TooLong);
  uint16_t seq = next_send_seq_++;
  TOVREK_TRY(add_to_transcript(transcript_, msg_type, seq, body));
  return FlightEntry{false, msg_type, seq, Bytes(body.begin(), body.end())};
}

Result<void, DtlsFailure> DtlsEndpoint::send_flight(Flight flight, bool arm_timer, Instant now) {
  flight_ = std::move(flight);
  flight_mark_ = reassembly_.next_expected();
  if (expiries_ == 0) current_timeout_ = config_.initial_timeout;
  expiries_ = 0;
  if (arm_timer)
    deadline_ = now.saturating_add(current_timeout_);
  else
    deadline_.reset();
  return transmit_flight(now);
}

Result<void, DtlsFailure> DtlsEndpoint::transmit_flight(Instant now) {
  for (const auto& entry : flight_) {
    DtlsResult<void> r;
    if (entry.change_cipher_spec) {
      static constexpr uint8_t kOne[] = {1};
      r = records_.write_record(0, kChangeCipherSpec, kOne);
      records_.writing_epoch1 = true;
    } else {
      bool finished = entry.msg_type == kFinished;
      size_t overhead = finished ? kRecordHeaderSize + kProtectionOverhead : kRecordHeaderSize;
      size_t space = config_.mtu >= overhead ? std::min(config_.mtu - overhead, kMaxPlaintext) : 0;
      if (space < 13) {
        r = unexpected(DtlsError::MtuTooSmall);
      } else {
        auto frags = fragment_handshake_message(entry.msg_type, entry.message_seq, entry.body, space);
        if (!frags) r = unexpected(frags.error());
        for (size_t i = 0; r && i < frags->size(); ++i)
          r = records_.write_record(finished ? 1 : 0, kHandshake, (*frags)[i]);
      }
    }
    if (!r) {
      records_.discard_filling();
      return unexpected(internal_failure(r.error()));
    }
  }
  records_.flush();
  last_transmit_ = now;
  return {};
}

void DtlsEndpoint::resend_if_due(Instant now) {
  if (flight_.empty()) return;
  if (last_transmit_ && now < last_transmit_->saturating_add(config_.initial_timeout.divided_by(2))) return;
  if (auto t = transmit_flight(now); !t) fail_handshake(t.error());
}

// ---- failure, alerts, close ----

void DtlsEndpoint::enter_terminal(EndpointState s) {
  state_ = s;
  deadline_.reset();
  flight_.clear();
  records_.clear_stash();
}

void DtlsEndpoint::fail_handshake(DtlsFailure failure) {
  if (state_ != EndpointState::Handshaking && state_ != EndpointState::Connected) return;
  if (auto alert = alert_for(failure.kind)) send_alert(2, *alert);
  enter_terminal(EndpointState::Failed);
  events_.push_back(FailedEvent{failure});
}

void DtlsEndpoint::send_alert(uint8_t level, uint8_t description) {
  records_.flush();
  uint8_t alert[] = {level, description};
  // A write error leaves nothing to send; the state change that follows still holds.
  (void)records_.write_record(records_.writing_epoch1 ? 1 : 0, kAlert, alert);
  records_.flush();
}

void DtlsEndpoint::handle_alert(uint8_t level, uint8_t description) {
  if (description == 0) {
    send_alert(1, 0);
    enter_terminal(EndpointState::Closed);
    events_.push_back(ClosedEvent{});
    return;
  }
  if (level == 2 || is_fatal_description(description)) {
    enter_terminal(EndpointState::Failed);
    events_.push_back(FailedEvent{{FailureKind::AlertReceived, description}});
  }
}

void DtlsEndpoint::close() {
  if (state_ == EndpointState::Failed || state_ == EndpointState::Closed) return;
  send_alert(1, 0);
  enter_terminal(EndpointState::Closed);
}

// ---- keys ----

Result<void, DtlsFailure> DtlsEndpoint::derive_key_block(const MasterSecret& master) {
  KeyBlock block = key_block(master);
  if (auto r = records_.install_keys(block, config_.role == HandshakeRole::Server); !r)
    return unexpected(internal_failure(r.error()));
  return {};
}

Result<void, DtlsFailure> DtlsEndpoint::finish_keys(const MasterSecret& master, uint16_t profile) {
  auto km = export_dtls_srtp_keying_material(master, profile);
  if (!km) return unexpected(internal_failure(km.error()));
  state_ = EndpointState::Connected;
  deadline_.reset();
  records_.clear_stash();
  events_.push_back(KeyedEvent{std::move(*km), config_.role});
  return {};
}

// ---- receiving ----

void DtlsEndpoint::receive(ByteSpan datagram, Instant now) {
  client_identity_.clear();
  receive_records(datagram, now);
}

void DtlsEndpoint::receive(ByteSpan datagram, const SocketAddress& source, Instant now) {
  client_identity_ = client_identity_of(source);
  receive_records(datagram, now);
  client_identity_.clear();
}

void DtlsEndpoint::receive_records(ByteSpan datagram, Instant now) {
  ByteSpan rest = datagram;
  bool consumed = true;
  while (!rest.empty()) {
    if (state_ == EndpointState::Failed || state_ == EndpointState::Closed) return;
    auto rec = read_record(rest);
    if (!rec) {
      consumed = false;
      break;
    }
    rest = rest.subspan(rec->whole.size());
    if (rec->epoch == 0) {
      if (rec->version_major != 254 || (rec->version_minor != 253 && rec->version_minor != 255) ||
          rec->length > kMaxPlaintext)
        continue;
      if (rec->content_type == kAlert) {
        if (state_ == EndpointState::Handshaking && rec->fragment.size() == 2 &&
            (rec->fragment[0] == 1 || rec->fragment[0] == 2) && !server_awaiting_client_hello())
          handle_alert(rec->fragment[0], rec->fragment[1]);
      } else if (rec->content_type == kHandshake) {
        handle_handshake_record(0, rec->sequence, rec->fragment, now);
      }
    } else if (rec->epoch == 1) {
      handle_protected_record(*rec, now);
    }
  }
  if (!consumed || !records_.has_read_keys() || records_.stash_size() == 0) return;
  for (const Bytes& stashed : records_.take_stash()) {
    if (state_ == EndpointState::Failed || state_ == EndpointState::Closed) return;
    if (auto rec = read_record(stashed)) handle_protected_record(*rec, now);
  }
}

void DtlsEndpoint::handle_protected_record(const RecordHeader& record, Instant now) {
  if (record.version_major != 254 || record.version_minor != 253) return;
  if (!records_.has_read_keys()) {
    if (state_ == EndpointState::Handshaking && !server_awaiting_client_hello() && !records_.stash_full())
      records_.stash(record.whole);
    return;
  }
  auto plain = records_.open_protected(record);
  if (!plain) return;
  switch (record.content_type) {
    case kAlert:
      if (plain->size() == 2 && ((*plain)[0] == 1 || (*plain)[0] == 2)) handle_alert((*plain)[0], (*plain)[1]);
      break;
    case kHandshake: handle_handshake_record(1, record.sequence, *plain, now); break;
    case kApplicationData:
      if (state_ == EndpointState::Connected) events_.push_back(ApplicationDataEvent{std::move(*plain)});
      break;
    default: break;
  }
}

void DtlsEndpoint::handle_handshake_record(uint16_t epoch, uint64_t record_sequence, ByteSpan fragment, Instant now) {
  ByteReader r(fragment);
  while (true) {
    auto h = read_handshake_header(r);
    if (!h) return;
    if (uint64_t{h->fragment_offset} + h->fragment_length > h->length) return;
    if (h->fragment_length == 0 && h->length != 0) return;
    if (h->fragment_length > r.remaining()) return;
    ByteSpan data = *r.bytes(h->fragment_length);
    if (state_ == EndpointState::Failed || state_ == EndpointState::Closed) return;
    HandshakeFragment f{h->msg_type, h->length, h->message_seq, h->fragment_offset, h->fragment_length, data};
    if (server_awaiting_client_hello()) {
      server_accept_client_hello(f, epoch, record_sequence, now);
      continue;
    }
    if (state_ == EndpointState::Connected) {
      if (epoch == 0) continue;
      if (f.msg_type == kHelloRequest || f.msg_type == kClientHello)
        send_alert(1, 100);
      else if (f.message_seq < flight_mark_)
        resend_if_due(now);
      continue;
    }
    if (f.msg_type == kHelloRequest) continue;
    if ((f.msg_type == kFinished) != (epoch == 1)) continue;
    if (awaiting_only_finished() && epoch == 0 && f.message_seq >= reassembly_.next_expected()) continue;
    auto outcome = reassembly_.insert(f);
    if (!outcome) continue;
    switch (*outcome) {
      case ReassemblyOutcome::Stored: process_handshake_messages(now); break;
      case ReassemblyOutcome::Old:
        if (f.message_seq < flight_mark_) resend_if_due(now);
        break;
      case ReassemblyOutcome::Beyond: break;
    }
  }
}

void DtlsEndpoint::process_handshake_messages(Instant now) {
  while (state_ == EndpointState::Handshaking) {
    auto m = reassembly_.take_next();
    if (!m) return;
    auto parsed = parse_handshake_body(m->msg_type, m->body);
    if (!parsed) {
      fail_handshake({FailureKind::DecodeError, static_cast<uint8_t>(parsed.error())});
      return;
    }
    handle_role_message(*m, std::move(*parsed), now);
  }
}

}  // namespace tovrek::dtls
