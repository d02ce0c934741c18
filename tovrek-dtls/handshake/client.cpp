// The client role (a=setup active): one handshake shape, refused otherwise
// with a fatal alert: a full DTLS 1.2 handshake after at most four cookie
// exchanges, ECDHE on P-256 under 0xC02B or 0xC02F, the extended master
// secret, use_srtp with one offered profile, and certificates on both sides.

#include <algorithm>

#include "tovrek-crypto/compare.hpp"
#include "tovrek-dtls/endpoint.hpp"

namespace tovrek::dtls {

using tl::unexpected;

namespace {

constexpr uint16_t kEcdheEcdsaAes128Gcm = 0xC02B;
constexpr uint16_t kEcdheRsaAes128Gcm = 0xC02F;
constexpr uint8_t kMaxHelloVerifyRequests = 4;

bool contains(const auto& list, auto value) { return std::find(list.begin(), list.end(), value) != list.end(); }

// The ServerHello checks, in order; the chosen profile.
Result<uint16_t, FailureKind> check_server_hello(const ServerHello& h, const std::vector<uint16_t>& offered) {
  if (h.version_major != 254 || h.version_minor != 253) return unexpected(FailureKind::ProtocolVersion);
  if ((h.cipher_suite != kEcdheEcdsaAes128Gcm && h.cipher_suite != kEcdheRsaAes128Gcm) || h.compression_method != 0)
    return unexpected(FailureKind::IllegalParameter);
  if (!h.extensions || h.extensions->empty()) return unexpected(FailureKind::NoExtendedMasterSecret);
  const HelloExtensions& ext = *h.extensions;
  for (const auto& e : ext) {
    using K = HelloExtension::Kind;
    if (e.kind != K::EcPointFormats && e.kind != K::UseSrtp && e.kind != K::ExtendedMasterSecret &&
        e.kind != K::RenegotiationInfo)
      return unexpected(FailureKind::UnsupportedExtension);
  }
  if (!find_extension(ext, HelloExtension::Kind::ExtendedMasterSecret))
    return unexpected(FailureKind::NoExtendedMasterSecret);
  if (auto* ri = find_extension(ext, HelloExtension::Kind::RenegotiationInfo); ri && !ri->bytes.empty())
    return unexpected(FailureKind::RenegotiationInfo);
  if (auto* pf = ec_point_formats(ext); pf && !contains(*pf, uint8_t{0}))
    return unexpected(FailureKind::IllegalParameter);
  auto* srtp = find_extension(ext, HelloExtension::Kind::UseSrtp);
  if (!srtp) return unexpected(FailureKind::NoSrtpProfile);
  if (srtp->values.size() != 1 || offered.empty() || !contains(offered, srtp->values[0]) || !srtp->bytes.empty())
    return unexpected(FailureKind::IllegalParameter);
  return srtp->values[0];
}

}  // namespace

void DtlsEndpoint::client_message(ClientRoleData& c, const PendingMessage& m, HandshakeMessage& parsed, Instant now) {
  auto enter = [&]() -> bool {
    if (auto t = add_to_transcript(transcript_, m.msg_type, m.message_seq, m.body); !t) {
      fail_handshake(internal_failure(t.error()));
      return false;
    }
    return true;
  };
  auto unexpected_message = [&] { fail_handshake({FailureKind::UnexpectedMessage, 0}); };

  switch (c.state) {
    case ClientState::AwaitServerHello: {
      if (auto* hvr = std::get_if<HelloVerifyRequest>(&parsed)) {
        if (++c.hello_verify_count > kMaxHelloVerifyRequests) return unexpected_message();
        c.hello.cookie = std::move(hvr->cookie);
        if (auto r = start(now); !r) fail_handshake(r.error());
        return;
      }
      auto* sh = std::get_if<ServerHello>(&parsed);
      if (!sh) return unexpected_message();
      auto profile = check_server_hello(*sh, config_.srtp_profiles);
      if (!profile) return fail_handshake({profile.error(), 0});
      if (!enter()) return;
      c.server_random = sh->random;
      c.suite = sh->cipher_suite;
      c.profile = *profile;
      c.state = ClientState::AwaitCertificate;
      return;
    }

    case ClientState::AwaitCertificate: {
      auto* cert = std::get_if<CertificateMessage>(&parsed);
      if (!cert) return unexpected_message();
      auto key = check_peer_certificate(config_.fingerprints, cert->certificates);
      if (!key) return fail_handshake({key.error(), 0});
      bool ecdsa = std::holds_alternative<crypto::P256PublicKey>(*key);
      if (ecdsa != (c.suite == kEcdheEcdsaAes128Gcm)) return fail_handshake({FailureKind::UnsupportedCertificate, 0});
      if (!enter()) return;
      c.peer_key = std::move(*key);
      c.state = ClientState::AwaitServerKeyExchange;
      return;
    }

    case ClientState::AwaitServerKeyExchange: {
      auto* ske = std::get_if<ServerKeyExchange>(&parsed);
      if (!ske) return unexpected_message();
      uint8_t wanted = std::holds_alternative<crypto::P256PublicKey>(*c.peer_key) ? 3 : 1;
      if (ske->named_curve != 23 || ske->hash != 4 || ske->signature != wanted)
        return fail_handshake({FailureKind::IllegalParameter, 0});
      auto params = server_key_exchange_signed_params(*ske, c.hello.random, c.server_random);
      if (!params) return fail_handshake({FailureKind::DecodeError, static_cast<uint8_t>(params.error())});
      if (!verify_handshake_signature(*c.peer_key, ske->hash, ske->signature, *params, ske->signature_bytes))
        return fail_handshake({FailureKind::BadSignature, 0});
      if (!enter()) return;
      c.server_point = std::move(ske->point);
      c.state = ClientState::AwaitCertificateRequest;
      return;
    }

    case ClientState::AwaitCertificateRequest: {
      if (std::holds_alternative<ServerHelloDone>(parsed)) return fail_handshake({FailureKind::CertificateMissing, 0});
      auto* cr = std::get_if<CertificateRequest>(&parsed);
      if (!cr) return unexpected_message();
      if (!contains(cr->certificate_types, uint8_t{64}) || !contains(cr->signature_algorithms, uint16_t{0x0403}))
        return fail_handshake({FailureKind::NoCommonParameters, 0});
      if (!enter()) return;
      c.state = ClientState::AwaitServerHelloDone;
      return;
    }

    case ClientState::AwaitServerHelloDone: {
      if (!std::holds_alternative<ServerHelloDone>(parsed)) return unexpected_message();
      if (!enter()) return;
      if (auto r = client_second_flight(c, now); !r) fail_handshake(r.error());
      return;
    }

    case ClientState::AwaitFinished: {
      auto* fin = std::get_if<Finished>(&parsed);
      if (!fin) return unexpected_message();
      if (!crypto::constant_time_equal(c.expected_finished, fin->verify_data))
        return fail_handshake({FailureKind::BadFinished, 0});
      flight_.clear();
      if (auto r = finish_keys(c.master, c.profile); !r) return fail_handshake(r.error());
      c.state = ClientState::Done;
      c.master = MasterSecret{};
      return;
    }

    case ClientState::Done: return;
  }
}

Result<void, DtlsFailure> DtlsEndpoint::client_second_flight(ClientRoleData& c, Instant now) {
  if (!c.ephemeral) return unexpected(internal_failure(DtlsError::Malformed));
  crypto::P256PrivateKey ephemeral = std::move(*c.ephemeral);
  c.ephemeral.reset();
  auto own_point = ephemeral.public_key().uncompressed();
  auto pre_master = ecdh_shared_secret(ephemeral, c.server_point);
  if (!pre_master) return unexpected(DtlsFailure{FailureKind::IllegalParameter, 0});

  Flight flight;
  auto add = [&](uint8_t type, ByteSpan body) -> Result<void, DtlsFailure> {
    auto entry = build_handshake_message(type, body);
    if (!entry) return unexpected(internal_failure(entry.error()));
    flight.push_back(std::move(*entry));
    return {};
  };
  Bytes body;
  if (auto w = write_certificate_list(body, {config_.certificate}); !w) return unexpected(internal_failure(w.error()));
  if (auto r = add(kCertificate, body); !r) return r;

  body.clear();
  if (auto w = write_u8_prefixed(body, own_point, 65, 65); !w) return unexpected(internal_failure(w.error()));
  if (auto r = add(kClientKeyExchange, body); !r) return r;

  auto session_hash = Sha256Hasher(transcript_).finish();
  MasterSecret master = extended_master_secret(pre_master->span(), session_hash, c.hello.random, c.server_random);

  auto signature = config_.private_key.sign_digest(session_hash);
  if (!signature) return unexpected(internal_failure(DtlsError::SignatureInvalid));
  body.clear();
  if (auto w = write_certificate_verify(body, CertificateVerify{4, 3, signature->der()}); !w)
    return unexpected(internal_failure(w.error()));
  if (auto r = add(kCertificateVerify, body); !r) return r;
  FlightEntry ccs;
  ccs.change_cipher_spec = true;
  flight.push_back(std::move(ccs));

  auto verify_data = finished_verify_data(master, false, Sha256Hasher(transcript_).finish());
  if (auto r = add(kFinished, verify_data); !r) return r;
  c.expected_finished = finished_verify_data(master, true, Sha256Hasher(transcript_).finish());

  if (auto r = derive_key_block(master); !r) return r;
  c.master = std::move(master);
  c.state = ClientState::AwaitFinished;
  return send_flight(std::move(flight), true, now);
}

}  // namespace tovrek::dtls
