#pragma once
// The secrets of a DTLS-SRTP handshake, all from the TLS 1.2 pseudo-random
// function over HMAC-SHA-256 (RFC 5246 section 5): ECDHE pre-master secret,
// extended master secret (RFC 7627), the AES-128-GCM key block, Finished
// verify_data and the RFC 5764 SRTP exporter. Every secret here is wiped when
// dropped.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-crypto/hmac.hpp"
#include "tovrek-crypto/p256.hpp"
#include "tovrek-dtls/error.hpp"

namespace tovrek::dtls {

inline constexpr std::string_view kLabelExtendedMasterSecret = "extended master secret";
inline constexpr std::string_view kLabelKeyExpansion = "key expansion";
inline constexpr std::string_view kLabelClientFinished = "client finished";
inline constexpr std::string_view kLabelServerFinished = "server finished";
inline constexpr std::string_view kLabelDtlsSrtp = "EXTRACTOR-dtls_srtp";

// Streaming P_SHA256: successive update() calls hand out one continuous
// output. The HMAC key, A(i) and the current block are wiped when dropped.
class TlsPrf {
 public:
  TlsPrf(ByteSpan secret, std::string_view label, std::initializer_list<ByteSpan> seed);
  ~TlsPrf();
  TlsPrf(const TlsPrf&) = delete;
  TlsPrf& operator=(const TlsPrf&) = delete;

  void update(std::span<uint8_t> out);

 private:
  void next_block();

  crypto::HmacSha256 hmac_;
  Bytes label_seed_;  // label || seed pieces: public values
  SecretArray<32> a_;
  SecretArray<32> block_;
  size_t used_ = 32;  // bytes of block_ already handed out
};

void prf(ByteSpan secret, std::string_view label, std::initializer_list<ByteSpan> seed, std::span<uint8_t> out);
void prf_into_four(ByteSpan secret, std::string_view label, std::initializer_list<ByteSpan> seed,
                   std::span<uint8_t> a, std::span<uint8_t> b, std::span<uint8_t> c, std::span<uint8_t> d);

// The 32-byte x coordinate of own * peer. The peer point must be 65 bytes,
// uncompressed (first byte 4) and on P-256, else BadPoint.
DtlsResult<SecretArray<32>> ecdh_shared_secret(const crypto::P256PrivateKey& own, ByteSpan peer_point);

struct MasterSecret {
  bool ready = false;
  SecretArray<48> secret;
  std::array<uint8_t, 32> client_random{};
  std::array<uint8_t, 32> server_random{};
};

MasterSecret extended_master_secret(ByteSpan pre_master, ByteSpan session_hash, ByteSpan client_random,
                                    ByteSpan server_random);

// The 40-byte key block of the AES-128-GCM suites, split.
struct KeyBlock {
  SecretArray<16> client_write_key;
  SecretArray<16> server_write_key;
  SecretArray<4> client_write_iv;
  SecretArray<4> server_write_iv;
};

KeyBlock key_block(const MasterSecret& master);

std::array<uint8_t, 12> finished_verify_data(const MasterSecret& master, bool from_server, ByteSpan transcript_hash);

// Keying material of one SRTP profile (1, 2, 7 or 8): key and salt of each side.
struct SrtpKeyingMaterial {
  SecretBytes client_write_key;
  SecretBytes server_write_key;
  SecretBytes client_write_salt;
  SecretBytes server_write_salt;
  uint16_t profile = 0;
};

// Key and salt lengths of an SRTP protection profile; nullopt for any other.
struct SrtpProfileLengths {
  size_t key;
  size_t salt;
};
std::optional<SrtpProfileLengths> srtp_profile_lengths(uint16_t profile);

// RFC 5705/5764 export: Malformed for an unknown profile, NotReady before the
// master secret exists.
DtlsResult<SrtpKeyingMaterial> export_dtls_srtp_keying_material(const MasterSecret& master, uint16_t profile);

}  // namespace tovrek::dtls
