#include "tovrek-dtls/handshake/key_schedule.hpp"

#include <algorithm>
#include <cstring>

namespace tovrek::dtls {

TlsPrf::TlsPrf(ByteSpan secret, std::string_view label, std::initializer_list<ByteSpan> seed) : hmac_(secret) {
  ByteWriter w(label_seed_);
  w.text(label);
  for (ByteSpan s : seed) w.bytes(s);
  // A(1) = HMAC(K, label || seed)
  auto a1 = hmac_.mac(ByteSpan(label_seed_));
  std::memcpy(a_.data(), a1.data(), 32);
  secure_wipe(a1.data(), a1.size());
}

TlsPrf::~TlsPrf() = default;  // a_ and block_ wipe themselves; the HMAC state is freed by libcrypto

void TlsPrf::next_block() {
  ByteSpan ranges[] = {a_.span(), ByteSpan(label_seed_)};
  auto out = hmac_.mac(crypto::ByteRanges(std::span<const ByteSpan>(ranges)));
  std::memcpy(block_.data(), out.data(), 32);
  auto next = hmac_.mac(a_.span());
  std::memcpy(a_.data(), next.data(), 32);
  secure_wipe(out.data(), out.size());
  secure_wipe(next.data(), next.size());
  used_ = 0;
}

void TlsPrf::update(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (used_ == 32) next_block();
    size_t n = std::min(out.size() - done, size_t{32} - used_);
    std::memcpy(out.data() + done, block_.data() + used_, n);
    used_ += n;
    done += n;
  }
}

void prf(ByteSpan secret, std::string_view label, std::initializer_list<ByteSpan> seed, std::span<uint8_t> out) {
  TlsPrf p(secret, label, seed);
  p.update(out);
}

void prf_into_four(ByteSpan secret, std::string_view label, std::initializer_list<ByteSpan> seed,
                   std::span<uint8_t> a, std::span<uint8_t> b, std::span<uint8_t> c, std::span<uint8_t> d) {
  TlsPrf p(secret, label, seed);
  p.update(a);
  p.update(b);
  p.update(c);
  p.update(d);
}

DtlsResult<SecretArray<32>> ecdh_shared_secret(const crypto::P256PrivateKey& own, ByteSpan peer_point) {
  if (peer_point.size() != 65 || peer_point[0] != 4) return tl::unexpected(DtlsError::BadPoint);
  auto peer = crypto::P256PublicKey::from_sec1(peer_point);
  if (!peer) return tl::unexpected(DtlsError::BadPoint);
  auto shared = own.ecdh(*peer);
  if (!shared) return tl::unexpected(DtlsError::BadPoint);
  return std::move(*shared);
}

MasterSecret extended_master_secret(ByteSpan pre_master, ByteSpan session_hash, ByteSpan client_random,
                                    ByteSpan server_random) {
  MasterSecret m;
  prf(pre_master, kLabelExtendedMasterSecret, {session_hash}, m.secret.mutable_span());
  std::copy_n(client_random.begin(), std::min<size_t>(32, client_random.size()), m.client_random.begin());
  std::copy_n(server_random.begin(), std::min<size_t>(32, server_random.size()), m.server_random.begin());
  m.ready = true;
  return m;
}

KeyBlock key_block(const MasterSecret& master) {
  KeyBlock k;
  prf_into_four(master.secret.span(), kLabelKeyExpansion, {master.server_random, master.client_random},
                k.client_write_key.mutable_span(), k.server_write_key.mutable_span(),
                k.client_write_iv.mutable_span(), k.server_write_iv.mutable_span());
  return k;
}

std::array<uint8_t, 12> finished_verify_data(const MasterSecret& master, bool from_server, ByteSpan transcript_hash) {
  std::array<uint8_t, 12> out{};
  prf(master.secret.span(), from_server ? kLabelServerFinished : kLabelClientFinished, {transcript_hash}, out);
  return out;
}

std::optional<SrtpProfileLengths> srtp_profile_lengths(uint16_t profile) {
  switch (profile) {
    case 1:
    case 2: return SrtpProfileLengths{16, 14};
    case 7: return SrtpProfileLengths{16, 12};
    case 8: return SrtpProfileLengths{32, 12};
    default: return std::nullopt;
  }
}

DtlsResult<SrtpKeyingMaterial> export_dtls_srtp_keying_material(const MasterSecret& master, uint16_t profile) {
  auto lengths = srtp_profile_lengths(profile);
  if (!lengths) return tl::unexpected(DtlsError::Malformed);
  if (!master.ready) return tl::unexpected(DtlsError::NotReady);
  SrtpKeyingMaterial km;
  km.client_write_key = SecretBytes(lengths->key);
  km.server_write_key = SecretBytes(lengths->key);
  km.client_write_salt = SecretBytes(lengths->salt);
  km.server_write_salt = SecretBytes(lengths->salt);
  km.profile = profile;
  prf_into_four(master.secret.span(), kLabelDtlsSrtp, {master.client_random, master.server_random},
                km.client_write_key.mutable_span(), km.server_write_key.mutable_span(),
                km.client_write_salt.mutable_span(), km.server_write_salt.mutable_span());
  return km;
}

}  // namespace tovrek::dtls
