#pragma once
// DTLS 1.2 handshake message bodies (RFC 5246, RFC 6347, RFC 8422 ECDHE,
// RFC 5764 use_srtp, RFC 7627, RFC 5746) and hello extensions: strict readers
// over a body and writers that leave their output untouched on refusal.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-dtls/error.hpp"

namespace tovrek::dtls {

enum HandshakeType : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kHelloVerifyRequest = 3,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
};

bool is_known_handshake_type(uint8_t msg_type);

enum ExtensionType : uint16_t {
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtUseSrtp = 14,
  kExtExtendedMasterSecret = 23,
  kExtRenegotiationInfo = 0xff01,
};

struct HelloExtension {
  enum class Kind : uint8_t {
    SupportedGroups,
    EcPointFormats,
    SignatureAlgorithms,
    UseSrtp,
    ExtendedMasterSecret,
    RenegotiationInfo,
    Unknown,
  };
  Kind kind = Kind::Unknown;
  uint16_t type = 0;
  // Group numbers, (hash << 8 | signature) pairs, or SRTP profiles.
  std::vector<uint16_t> values;
  // Point formats, the use_srtp MKI, renegotiated_connection, or an unknown
  // extension's raw content.
  Bytes bytes;

  static HelloExtension supported_groups(std::vector<uint16_t> groups);
  static HelloExtension ec_point_formats(Bytes formats);
  static HelloExtension signature_algorithms(std::vector<uint16_t> pairs);
  static HelloExtension use_srtp(std::vector<uint16_t> profiles, Bytes mki = {});
  static HelloExtension extended_master_secret();
  static HelloExtension renegotiation_info(Bytes renegotiated_connection = {});
  static HelloExtension unknown(uint16_t type, Bytes content);
  bool operator==(const HelloExtension&) const = default;
};

using HelloExtensions = std::vector<HelloExtension>;

struct HelloRequest {
  bool operator==(const HelloRequest&) const = default;
};
struct ClientHello {
  uint8_t version_major = 254, version_minor = 253;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  Bytes cookie;
  std::vector<uint16_t> cipher_suites;
  Bytes compression_methods;
  std::optional<HelloExtensions> extensions;  // absent differs from empty
  bool operator==(const ClientHello&) const = default;
};
struct ServerHello {
  uint8_t version_major = 254, version_minor = 253;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression_method = 0;
  std::optional<HelloExtensions> extensions;
  bool operator==(const ServerHello&) const = default;
};
struct HelloVerifyRequest {
  uint8_t version_major = 254, version_minor = 253;
  Bytes cookie;
  bool operator==(const HelloVerifyRequest&) const = default;
};
struct CertificateMessage {
  std::vector<Bytes> certificates;  // DER, first the end's own
  bool operator==(const CertificateMessage&) const = default;
};
struct ServerKeyExchange {
  uint8_t curve_type = 3;  // named_curve
  uint16_t named_curve = 23;
  Bytes point;
  uint8_t hash = 4, signature = 3;
  Bytes signature_bytes;
  bool operator==(const ServerKeyExchange&) const = default;
};
struct CertificateRequest {
  Bytes certificate_types;
  std::vector<uint16_t> signature_algorithms;
  std::vector<Bytes> certificate_authorities;
  bool operator==(const CertificateRequest&) const = default;
};
struct ServerHelloDone {
  bool operator==(const ServerHelloDone&) const = default;
};
struct CertificateVerify {
  uint8_t hash = 4, signature = 3;
  Bytes signature_bytes;
  bool operator==(const CertificateVerify&) const = default;
};
struct ClientKeyExchange {
  Bytes point;
  bool operator==(const ClientKeyExchange&) const = default;
};
struct Finished {
  std::array<uint8_t, 12> verify_data{};
  bool operator==(const Finished&) const = default;
};

using HandshakeMessage = std::variant<HelloRequest, ClientHello, ServerHello, HelloVerifyRequest, CertificateMessage,
                                      ServerKeyExchange, CertificateRequest, ServerHelloDone, CertificateVerify,
                                      ClientKeyExchange, Finished>;

DtlsResult<HandshakeMessage> parse_handshake_body(uint8_t msg_type, ByteSpan body);

// What follows compression_methods: nullopt when nothing is left.
DtlsResult<std::optional<HelloExtensions>> parse_hello_extensions(ByteSpan rest);

DtlsResult<void> write_u8_prefixed(Bytes& out, ByteSpan bytes, size_t minimum, size_t maximum);
DtlsResult<void> write_u16_prefixed(Bytes& out, ByteSpan bytes, size_t minimum);
DtlsResult<void> write_u16_list(Bytes& out, const std::vector<uint16_t>& values);

DtlsResult<void> write_hello_extensions(Bytes& out, const std::optional<HelloExtensions>& extensions);
DtlsResult<void> write_client_hello(Bytes& out, const ClientHello& hello);
DtlsResult<void> write_server_hello(Bytes& out, const ServerHello& hello);
DtlsResult<void> write_hello_verify_request(Bytes& out, const HelloVerifyRequest& request);
DtlsResult<void> write_certificate_list(Bytes& out, const std::vector<Bytes>& certificates);
DtlsResult<void> write_server_key_exchange(Bytes& out, const ServerKeyExchange& message);
DtlsResult<void> write_certificate_request(Bytes& out, const CertificateRequest& message);
DtlsResult<void> write_certificate_verify(Bytes& out, const CertificateVerify& message);
DtlsResult<void> write_client_key_exchange(Bytes& out, const ClientKeyExchange& message);

// Refuses an Unknown extension of a known type (Malformed) and a second
// extension of one type (DuplicateExtension).
DtlsResult<void> push_extension(HelloExtensions& list, HelloExtension extension);
// The client's list: secp256r1, uncompressed points, ECDSA-P256/SHA-256 then
// RSA/SHA-256, use_srtp with the profiles, extended master secret, empty
// renegotiation_info.
DtlsResult<HelloExtensions> build_hello_extensions(const std::vector<uint16_t>& srtp_profiles);

const HelloExtension* find_extension(const HelloExtensions& list, HelloExtension::Kind kind);
const std::vector<uint16_t>* supported_groups(const HelloExtensions& list);
const Bytes* ec_point_formats(const HelloExtensions& list);
const std::vector<uint16_t>* signature_algorithms(const HelloExtensions& list);

}  // namespace tovrek::dtls
