// The server role (a=setup passive): a stateless cookie exchange, then one
// suite (ECDHE-ECDSA with AES-128-GCM), the extended master secret, use_srtp
// and a required client certificate checked against the SDP fingerprints.

#include <algorithm>

#include "tovrek-crypto/compare.hpp"
#include "tovrek-dtls/endpoint.hpp"

namespace tovrek::dtls {

using tl::unexpected;

namespace {

constexpr uint16_t kEcdheEcdsaAes128Gcm = 0xC02B;
constexpr uint16_t kEmptyRenegotiationInfoScsv = 0x00FF;
constexpr uint16_t kSecp256r1 = 23;
constexpr uint16_t kEcdsaSha256 = 0x0403;
constexpr uint16_t kRsaSha256 = 0x0401;

bool contains(const auto& list, auto value) { return std::find(list.begin(), list.end(), value) != list.end(); }

// The checks on an accepted hello, in order; the chosen profile.
Result<uint16_t, FailureKind> check_client_hello(const ClientHello& h, const std::vector<uint16_t>& profiles) {
  if (h.version_major != 254 || h.version_minor > 253) return unexpected(FailureKind::ProtocolVersion);
  if (!contains(h.cipher_suites, kEcdheEcdsaAes128Gcm)) return unexpected(FailureKind::NoCommonParameters);
  if (!contains(h.compression_methods, uint8_t{0})) return unexpected(FailureKind::IllegalParameter);
  if (!h.extensions || !find_extension(*h.extensions, HelloExtension::Kind::ExtendedMasterSecret))
    return unexpected(FailureKind::NoExtendedMasterSecret);
  const HelloExtensions& ext = *h.extensions;
  if (auto* ri = find_extension(ext, HelloExtension::Kind::RenegotiationInfo); ri && !ri->bytes.empty())
    return unexpected(FailureKind::RenegotiationInfo);
  if (auto* g = supported_groups(ext); g && (g->empty() || !contains(*g, kSecp256r1)))
    return unexpected(FailureKind::NoCommonParameters);
  auto* sa = signature_algorithms(ext);
  if (!sa || sa->empty() || !contains(*sa, kEcdsaSha256)) return unexpected(FailureKind::NoCommonParameters);
  if (auto* pf = ec_point_formats(ext); pf && (pf->empty() || !contains(*pf, uint8_t{0})))
    return unexpected(FailureKind::IllegalParameter);
  auto* srtp = find_extension(ext, HelloExtension::Kind::UseSrtp);
  if (!srtp || profiles.empty()) return unexpected(FailureKind::NoSrtpProfile);
  for (uint16_t p : profiles)
    if (contains(srtp->values, p)) return p;
  return unexpected(FailureKind::NoSrtpProfile);
}

}  // namespace

void DtlsEndpoint::take_cookie_secret_of(const DtlsEndpoint& other) {
  auto* mine = std::get_if<ServerRoleData>(&role_);
  const auto* theirs = std::get_if<ServerRoleData>(&other.role_);
  if (mine && theirs) mine->cookie_secret = theirs->cookie_secret;
}

void DtlsEndpoint::send_hello_verify_request(ServerRoleData& s, const ClientHello& hello, uint16_t message_seq,
                                             uint64_t record_sequence) {
  auto cookie = make_cookie(s.cookie_secret, client_identity_, hello);
  if (!cookie) return;  // a hello we could not cover draws nothing
  Bytes body;
  if (!write_hello_verify_request(body, HelloVerifyRequest{254, 255, Bytes(cookie->begin(), cookie->end())})) return;
  Bytes payload;
  uint32_t len = static_cast<uint32_t>(body.size());
  write_handshake_header({kHelloVerifyRequest, len, message_seq, 0, len}, payload);
  payload.insert(payload.end(), body.begin(), body.end());
  RecordHeader h;
  h.content_type = kHandshake;
  h.epoch = 0;
  h.sequence = record_sequence;
  h.length = static_cast<uint16_t>(payload.size());
  Bytes datagram;
  if (!write_record_header(h, datagram)) return;
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  records_.queue_datagram(std::move(datagram));
}

void DtlsEndpoint::server_accept_client_hello(const HandshakeFragment& f, uint16_t epoch, uint64_t record_sequence,
                                              Instant now) {
  if (epoch != 0 || f.msg_type != kClientHello) return;
  if (f.fragment_offset == 0 && f.fragment_length == f.length) return server_whole_client_hello(f, record_sequence, now);
  // A hello cut to fit a small MTU is put together within the reassembly
  // limits, then taken as if it had come whole in the record that completed it.
  if (auto stored = reassembly_.insert(f); !stored || *stored != ReassemblyOutcome::Stored) return;
  auto whole = reassembly_.take_complete(kClientHello, f.message_seq);
  if (!whole) return;
  HandshakeFragment joined{kClientHello, f.length, f.message_seq, 0, f.length, whole->body};
  server_whole_client_hello(joined, record_sequence, now);
}

void DtlsEndpoint::server_whole_client_hello(const HandshakeFragment& f, uint64_t record_sequence, Instant now) {
  auto& s = std::get<ServerRoleData>(role_);
  auto parsed = parse_handshake_body(kClientHello, f.data);
  if (!parsed) return;
  const ClientHello& hello = std::get<ClientHello>(*parsed);
  if (config_.cookie_exchange && !check_cookie(s.cookie_secret, client_identity_, hello)) {
    send_hello_verify_request(s, hello, f.message_seq, record_sequence);
    return;
  }
  if (f.message_seq == 65535) return;

  reassembly_.restart(static_cast<uint16_t>(f.message_seq + 1));
  next_send_seq_ = f.message_seq;
  if (record_sequence > (uint64_t{1} << 47)) {
    fail_handshake({FailureKind::IllegalParameter, 0});
    return;
  }
  records_.epoch0_write_sequence = record_sequence;
  restart_transcript();
  if (auto t = add_to_transcript(transcript_, kClientHello, f.message_seq, f.data); !t) {
    fail_handshake(internal_failure(t.error()));
    return;
  }
  auto profile = check_client_hello(hello, config_.srtp_profiles);
  if (!profile) {
    fail_handshake({profile.error(), 0});
    return;
  }
  s.client_random = hello.random;
  s.profile = *profile;
  if (auto r = server_flight(s, hello, now); !r) fail_handshake(r.error());
}

Result<void, DtlsFailure> DtlsEndpoint::server_flight(ServerRoleData& s, const ClientHello& hello, Instant now) {
  const HelloExtensions& ext = *hello.extensions;
  Flight flight;
  auto add = [&](uint8_t type, const Bytes& body) -> Result<void, DtlsFailure> {
    auto entry = build_handshake_message(type, body);
    if (!entry) return unexpected(internal_failure(entry.error()));
    flight.push_back(std::move(*entry));
    return {};
  };

  ServerHello sh;
  sh.random = s.random;
  sh.cipher_suite = kEcdheEcdsaAes128Gcm;
  sh.compression_method = 0;
  sh.extensions.emplace();
  if (find_extension(ext, HelloExtension::Kind::RenegotiationInfo) ||
      contains(hello.cipher_suites, kEmptyRenegotiationInfoScsv))
    sh.extensions->push_back(HelloExtension::renegotiation_info());
  sh.extensions->push_back(HelloExtension::extended_master_secret());
  sh.extensions->push_back(HelloExtension::use_srtp({s.profile}));
  if (ec_point_formats(ext)) sh.extensions->push_back(HelloExtension::ec_point_formats({0}));
  Bytes body;
  if (auto w = write_server_hello(body, sh); !w) return unexpected(internal_failure(w.error()));
  if (auto r = add(kServerHello, body); !r) return r;

  body.clear();
  if (auto w = write_certificate_list(body, {config_.certificate}); !w) return unexpected(internal_failure(w.error()));
  if (auto r = add(kCertificate, body); !r) return r;

  if (!s.ephemeral) return unexpected(internal_failure(DtlsError::Malformed));
  ServerKeyExchange ske;
  auto point = s.ephemeral->public_key().uncompressed();
  ske.point.assign(point.begin(), point.end());
  auto params = server_key_exchange_signed_params(ske, s.client_random, s.random);
  if (!params) return unexpected(internal_failure(params.error()));
  auto signature = config_.private_key.sign_message(*params);
  if (!signature) return unexpected(internal_failure(DtlsError::SignatureInvalid));
  ske.signature_bytes = signature->der();
  body.clear();
  if (auto w = write_server_key_exchange(body, ske); !w) return unexpected(internal_failure(w.error()));
  if (auto r = add(kServerKeyExchange, body); !r) return r;

  CertificateRequest cr{{64, 1}, {kEcdsaSha256, kRsaSha256}, {}};
  body.clear();
  if (auto w = write_certificate_request(body, cr); !w) return unexpected(internal_failure(w.error()));
  if (auto r = add(kCertificateRequest, body); !r) return r;

  if (auto r = add(kServerHelloDone, {}); !r) return r;

  s.state = ServerState::AwaitCertificate;
  return send_flight(std::move(flight), true, now);
}

void DtlsEndpoint::server_message(ServerRoleData& s, const PendingMessage& m, HandshakeMessage& parsed, Instant now) {
  auto enter = [&]() -> bool {
    if (auto t = add_to_transcript(transcript_, m.msg_type, m.message_seq, m.body); !t) {
      fail_handshake(internal_failure(t.error()));
      return false;
    }
    return true;
  };
  switch (s.state) {
    case ServerState::AwaitClientHello: fail_handshake({FailureKind::UnexpectedMessage, 0}); return;

    case ServerState::AwaitCertificate: {
      if (m.msg_type == kClientKeyExchange) return fail_handshake({FailureKind::CertificateMissing, 0});
      auto* cert = std::get_if<CertificateMessage>(&parsed);
      if (!cert) return fail_handshake({FailureKind::UnexpectedMessage, 0});
      auto key = check_peer_certificate(config_.fingerprints, cert->certificates);
      if (!key) return fail_handshake({key.error(), 0});
      if (!enter()) return;
      s.peer_key = std::move(*key);
      s.state = ServerState::AwaitClientKeyExchange;
      return;
    }

    case ServerState::AwaitClientKeyExchange: {
      auto* cke = std::get_if<ClientKeyExchange>(&parsed);
      if (!cke) return fail_handshake({FailureKind::UnexpectedMessage, 0});
      if (!s.ephemeral) return fail_handshake(internal_failure(DtlsError::Malformed));
      crypto::P256PrivateKey ephemeral = std::move(*s.ephemeral);
      s.ephemeral.reset();
      auto pre_master = ecdh_shared_secret(ephemeral, cke->point);
      if (!pre_master) return fail_handshake({FailureKind::IllegalParameter, 0});
      if (!enter()) return;
      auto session_hash = Sha256Hasher(transcript_).finish();
      s.master = extended_master_secret(pre_master->span(), session_hash, s.client_random, s.random);
      if (auto r = derive_key_block(s.master); !r) return fail_handshake(r.error());
      s.state = ServerState::AwaitCertificateVerify;
      return;
    }

    case ServerState::AwaitCertificateVerify: {
      auto* cv = std::get_if<CertificateVerify>(&parsed);
      if (!cv) return fail_handshake({FailureKind::UnexpectedMessage, 0});
      uint8_t wanted = std::holds_alternative<crypto::P256PublicKey>(*s.peer_key) ? 3 : 1;
      if (cv->hash != 4 || cv->signature != wanted) return fail_handshake({FailureKind::IllegalParameter, 0});
      auto digest = Sha256Hasher(transcript_).finish();
      if (!verify_handshake_signature_digest(*s.peer_key, cv->hash, cv->signature, digest, cv->signature_bytes))
        return fail_handshake({FailureKind::BadSignature, 0});
      if (!enter()) return;
      s.state = ServerState::AwaitFinished;
      return;
    }

    case ServerState::AwaitFinished: {
      auto* fin = std::get_if<Finished>(&parsed);
      if (!fin) return fail_handshake({FailureKind::UnexpectedMessage, 0});
      auto expected = finished_verify_data(s.master, false, Sha256Hasher(transcript_).finish());
      if (!crypto::constant_time_equal(expected, fin->verify_data))
        return fail_handshake({FailureKind::BadFinished, 0});
      if (!enter()) return;
      auto ours = finished_verify_data(s.master, true, Sha256Hasher(transcript_).finish());
      auto entry = build_handshake_message(kFinished, ours);
      if (!entry) return fail_handshake(internal_failure(entry.error()));
      FlightEntry ccs;
      ccs.change_cipher_spec = true;
      if (auto r = send_flight({std::move(ccs), std::move(*entry)}, false, now); !r) return fail_handshake(r.error());
      if (auto r = finish_keys(s.master, s.profile); !r) return fail_handshake(r.error());
      s.master = MasterSecret{};
      return;
    }
  }
}

}  // namespace tovrek::dtls
