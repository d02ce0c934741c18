#include "tovrek-dtls/handshake/messages.hpp"

#include <algorithm>

namespace tovrek::dtls {

bool is_known_handshake_type(uint8_t t) {
  switch (t) {
    case kHelloRequest:
    case kClientHello:
    case kServerHello:
    case kHelloVerifyRequest:
    case kCertificate:
    case kServerKeyExchange:
    case kCertificateRequest:
    case kServerHelloDone:
    case kCertificateVerify:
    case kClientKeyExchange:
    case kFinished: return true;
    default: return false;
  }
}

HelloExtension HelloExtension::supported_groups(std::vector<uint16_t> groups) {
  return {Kind::SupportedGroups, kExtSupportedGroups, std::move(groups), {}};
}
HelloExtension HelloExtension::ec_point_formats(Bytes formats) {
  return {Kind::EcPointFormats, kExtEcPointFormats, {}, std::move(formats)};
}
HelloExtension HelloExtension::signature_algorithms(std::vector<uint16_t> pairs) {
  return {Kind::SignatureAlgorithms, kExtSignatureAlgorithms, std::move(pairs), {}};
}
HelloExtension HelloExtension::use_srtp(std::vector<uint16_t> profiles, Bytes mki) {
  return {Kind::UseSrtp, kExtUseSrtp, std::move(profiles), std::move(mki)};
}
HelloExtension HelloExtension::extended_master_secret() {
  return {Kind::ExtendedMasterSecret, kExtExtendedMasterSecret, {}, {}};
}
HelloExtension HelloExtension::renegotiation_info(Bytes renegotiated_connection) {
  return {Kind::RenegotiationInfo, kExtRenegotiationInfo, {}, std::move(renegotiated_connection)};
}
HelloExtension HelloExtension::unknown(uint16_t type, Bytes content) {
  return {Kind::Unknown, type, {}, std::move(content)};
}

namespace {

using tl::unexpected;

// A bounded cursor whose every short read is Truncated.
struct Cursor {
  ByteReader r;
  explicit Cursor(ByteSpan data) : r(data) {}
  DtlsResult<uint8_t> u8() {
    auto v = r.u8();
    if (!v) return unexpected(DtlsError::Truncated);
    return *v;
  }
  DtlsResult<uint16_t> u16() {
    auto v = r.u16();
    if (!v) return unexpected(DtlsError::Truncated);
    return *v;
  }
  DtlsResult<uint32_t> u24() {
    auto v = r.u24();
    if (!v) return unexpected(DtlsError::Truncated);
    return *v;
  }
  DtlsResult<ByteSpan> bytes(size_t n) {
    auto v = r.bytes(n);
    if (!v) return unexpected(DtlsError::Truncated);
    return *v;
  }
  DtlsResult<ByteSpan> u8_list() {
    auto n = u8();
    if (!n) return unexpected(n.error());
    return bytes(*n);
  }
  DtlsResult<ByteSpan> u16_list() {
    auto n = u16();
    if (!n) return unexpected(n.error());
    return bytes(*n);
  }
  DtlsResult<void> end() const {
    if (!r.empty()) return unexpected(DtlsError::TrailingData);
    return {};
  }
};

std::vector<uint16_t> be16_values(ByteSpan b) {
  std::vector<uint16_t> v;
  v.reserve(b.size() / 2);
  for (size_t i = 0; i + 1 < b.size(); i += 2) v.push_back(load_be16(&b[i]));
  return v;
}

DtlsResult<HelloExtension> parse_extension(uint16_t type, ByteSpan content) {
  Cursor c(content);
  switch (type) {
    case kExtSupportedGroups: {
      TOVREK_TRY_ASSIGN(n, c.u16());
      if (n < 2 || n % 2) return unexpected(DtlsError::BadLength);
      TOVREK_TRY_ASSIGN(list, c.bytes(n));
      TOVREK_TRY(c.end());
      return HelloExtension::supported_groups(be16_values(list));
    }
    case kExtEcPointFormats: {
      TOVREK_TRY_ASSIGN(list, c.u8_list());
      if (list.empty()) return unexpected(DtlsError::BadLength);
      TOVREK_TRY(c.end());
      return HelloExtension::ec_point_formats(Bytes(list.begin(), list.end()));
    }
    case kExtSignatureAlgorithms: {
      TOVREK_TRY_ASSIGN(n, c.u16());
      if (n < 2 || n % 2 || n == 65535) return unexpected(DtlsError::BadLength);
      TOVREK_TRY_ASSIGN(list, c.bytes(n));
      TOVREK_TRY(c.end());
      return HelloExtension::signature_algorithms(be16_values(list));
    }
    case kExtUseSrtp: {
      TOVREK_TRY_ASSIGN(n, c.u16());
      if (n < 2 || n % 2) return unexpected(DtlsError::BadLength);
      TOVREK_TRY_ASSIGN(list, c.bytes(n));
      TOVREK_TRY_ASSIGN(mki, c.u8_list());
      TOVREK_TRY(c.end());
      return HelloExtension::use_srtp(be16_values(list), Bytes(mki.begin(), mki.end()));
    }
    case kExtExtendedMasterSecret:
      if (!content.empty()) return unexpected(DtlsError::BadLength);
      return HelloExtension::extended_master_secret();
    case kExtRenegotiationInfo: {
      TOVREK_TRY_ASSIGN(inner, c.u8_list());
      TOVREK_TRY(c.end());
      return HelloExtension::renegotiation_info(Bytes(inner.begin(), inner.end()));
    }
    default: return HelloExtension::unknown(type, Bytes(content.begin(), content.end()));
  }
}

bool is_known_extension_type(uint16_t t) {
  return t == kExtSupportedGroups || t == kExtEcPointFormats || t == kExtSignatureAlgorithms || t == kExtUseSrtp ||
         t == kExtExtendedMasterSecret || t == kExtRenegotiationInfo;
}

DtlsResult<ClientHello> parse_client_hello(ByteSpan body) {
  if (body.size() < 35) return unexpected(DtlsError::Truncated);
  Cursor c(body);
  ClientHello h;
  h.version_major = *c.u8();
  h.version_minor = *c.u8();
  auto random = *c.bytes(32);
  std::copy(random.begin(), random.end(), h.random.begin());
  TOVREK_TRY_ASSIGN(sid, c.u8_list());
  if (sid.size() > 32) return unexpected(DtlsError::BadLength);
  h.session_id.assign(sid.begin(), sid.end());
  TOVREK_TRY_ASSIGN(cookie, c.u8_list());
  h.cookie.assign(cookie.begin(), cookie.end());
  TOVREK_TRY_ASSIGN(n, c.u16());
  if (n < 2 || n % 2) return unexpected(DtlsError::BadLength);
  TOVREK_TRY_ASSIGN(suites, c.bytes(n));
  h.cipher_suites = be16_values(suites);
  TOVREK_TRY_ASSIGN(comp, c.u8_list());
  if (comp.empty()) return unexpected(DtlsError::BadLength);
  h.compression_methods.assign(comp.begin(), comp.end());
  TOVREK_TRY_ASSIGN(ext, parse_hello_extensions(c.r.rest()));
  h.extensions = std::move(ext);
  return h;
}

DtlsResult<ServerHello> parse_server_hello(ByteSpan body) {
  if (body.size() < 35) return unexpected(DtlsError::Truncated);
  Cursor c(body);
  ServerHello h;
  h.version_major = *c.u8();
  h.version_minor = *c.u8();
  auto random = *c.bytes(32);
  std::copy(random.begin(), random.end(), h.random.begin());
  TOVREK_TRY_ASSIGN(sid, c.u8_list());
  if (sid.size() > 32) return unexpected(DtlsError::BadLength);
  h.session_id.assign(sid.begin(), sid.end());
  if (c.r.remaining() < 3) return unexpected(DtlsError::Truncated);
  h.cipher_suite = *c.u16();
  h.compression_method = *c.u8();
  TOVREK_TRY_ASSIGN(ext, parse_hello_extensions(c.r.rest()));
  h.extensions = std::move(ext);
  return h;
}

DtlsResult<CertificateMessage> parse_certificate(ByteSpan body) {
  if (body.size() < 3) return unexpected(DtlsError::Truncated);
  Cursor c(body);
  uint32_t total = *c.u24();
  if (total > c.r.remaining()) return unexpected(DtlsError::Truncated);
  if (total < c.r.remaining()) return unexpected(DtlsError::TrailingData);
  CertificateMessage m;
  while (!c.r.empty()) {
    TOVREK_TRY_ASSIGN(n, c.u24());
    if (n == 0) return unexpected(DtlsError::BadLength);
    TOVREK_TRY_ASSIGN(der, c.bytes(n));
    m.certificates.emplace_back(der.begin(), der.end());
  }
  return m;
}

DtlsResult<ServerKeyExchange> parse_server_key_exchange(ByteSpan body) {
  if (body.empty()) return unexpected(DtlsError::Truncated);
  Cursor c(body);
  ServerKeyExchange m;
  m.curve_type = *c.u8();
  if (m.curve_type != 3) return unexpected(DtlsError::Malformed);
  TOVREK_TRY_ASSIGN(curve, c.u16());
  m.named_curve = curve;
  TOVREK_TRY_ASSIGN(point, c.u8_list());
  if (point.empty()) return unexpected(DtlsError::BadLength);
  m.point.assign(point.begin(), point.end());
  TOVREK_TRY_ASSIGN(hash, c.u8());
  TOVREK_TRY_ASSIGN(sig, c.u8());
  m.hash = hash;
  m.signature = sig;
  TOVREK_TRY_ASSIGN(s, c.u16_list());
  m.signature_bytes.assign(s.begin(), s.end());
  TOVREK_TRY(c.end());
  return m;
}

DtlsResult<CertificateRequest> parse_certificate_request(ByteSpan body) {
  Cursor c(body);
  CertificateRequest m;
  TOVREK_TRY_ASSIGN(types, c.u8_list());
  if (types.empty()) return unexpected(DtlsError::BadLength);
  m.certificate_types.assign(types.begin(), types.end());
  TOVREK_TRY_ASSIGN(n, c.u16());
  if (n < 2 || n % 2) return unexpected(DtlsError::BadLength);
  TOVREK_TRY_ASSIGN(algs, c.bytes(n));
  m.signature_algorithms = be16_values(algs);
  TOVREK_TRY_ASSIGN(cas, c.u16_list());
  Cursor ca(cas);
  while (!ca.r.empty()) {
    TOVREK_TRY_ASSIGN(dn, ca.u16_list());
    if (dn.empty()) return unexpected(DtlsError::BadLength);
    m.certificate_authorities.emplace_back(dn.begin(), dn.end());
  }
  TOVREK_TRY(c.end());
  return m;
}

}  // namespace

DtlsResult<std::optional<HelloExtensions>> parse_hello_extensions(ByteSpan rest) {
  if (rest.empty()) return std::optional<HelloExtensions>();
  Cursor c(rest);
  TOVREK_TRY_ASSIGN(block, c.u16_list());
  TOVREK_TRY(c.end());
  HelloExtensions list;
  Cursor b(block);
  while (!b.r.empty()) {
    TOVREK_TRY_ASSIGN(type, b.u16());
    TOVREK_TRY_ASSIGN(content, b.u16_list());
    TOVREK_TRY_ASSIGN(ext, parse_extension(type, content));
    list.push_back(std::move(ext));
  }
  for (size_t i = 0; i < list.size(); ++i)
    for (size_t j = i + 1; j < list.size(); ++j)
      if (list[i].type == list[j].type) return unexpected(DtlsError::DuplicateExtension);
  return std::optional<HelloExtensions>(std::move(list));
}

DtlsResult<HandshakeMessage> parse_handshake_body(uint8_t msg_type, ByteSpan body) {
  Cursor c(body);
  switch (msg_type) {
    case kHelloRequest:
      if (!body.empty()) return unexpected(DtlsError::TrailingData);
      return HelloRequest{};
    case kServerHelloDone:
      if (!body.empty()) return unexpected(DtlsError::TrailingData);
      return ServerHelloDone{};
    case kClientHello: return parse_client_hello(body);
    case kServerHello: return parse_server_hello(body);
    case kHelloVerifyRequest: {
      if (body.size() < 3) return unexpected(DtlsError::Truncated);
      HelloVerifyRequest m;
      m.version_major = *c.u8();
      m.version_minor = *c.u8();
      TOVREK_TRY_ASSIGN(cookie, c.u8_list());
      m.cookie.assign(cookie.begin(), cookie.end());
      TOVREK_TRY(c.end());
      return m;
    }
    case kCertificate: return parse_certificate(body);
    case kServerKeyExchange: return parse_server_key_exchange(body);
    case kCertificateRequest: return parse_certificate_request(body);
    case kCertificateVerify: {
      if (body.size() < 4) return unexpected(DtlsError::Truncated);
      CertificateVerify m;
      m.hash = *c.u8();
      m.signature = *c.u8();
      TOVREK_TRY_ASSIGN(s, c.u16_list());
      m.signature_bytes.assign(s.begin(), s.end());
      TOVREK_TRY(c.end());
      return m;
    }
    case kClientKeyExchange: {
      if (body.empty()) return unexpected(DtlsError::Truncated);
      TOVREK_TRY_ASSIGN(point, c.u8_list());
      if (point.empty()) return unexpected(DtlsError::BadLength);
      TOVREK_TRY(c.end());
      return ClientKeyExchange{Bytes(point.begin(), point.end())};
    }
    case kFinished: {
      if (body.size() < 12) return unexpected(DtlsError::Truncated);
      if (body.size() > 12) return unexpected(DtlsError::TrailingData);
      Finished f;
      std::copy(body.begin(), body.end(), f.verify_data.begin());
      return f;
    }
    default: return unexpected(DtlsError::Malformed);
  }
}

// ---- writers: each leaves the output as it found it on refusal ----

namespace {

// Runs a writer step list; on the first error cuts the output back.
template <class F>
DtlsResult<void> guarded(Bytes& out, F&& body) {
  size_t start = out.size();
  auto r = body();
  if (!r) out.resize(start);
  return r;
}

DtlsResult<void> write_extension_content(Bytes& out, const HelloExtension& e) {
  using K = HelloExtension::Kind;
  switch (e.kind) {
    case K::SupportedGroups:
    case K::SignatureAlgorithms: return write_u16_list(out, e.values);
    case K::EcPointFormats: return write_u8_prefixed(out, e.bytes, 1, 255);
    case K::UseSrtp: {
      auto r = write_u16_list(out, e.values);
      if (!r) return r;
      return write_u8_prefixed(out, e.bytes, 0, 255);
    }
    case K::ExtendedMasterSecret: return {};
    case K::RenegotiationInfo: return write_u8_prefixed(out, e.bytes, 0, 255);
    case K::Unknown: out.insert(out.end(), e.bytes.begin(), e.bytes.end()); return {};
  }
  return {};
}

}  // namespace

DtlsResult<void> write_u8_prefixed(Bytes& out, ByteSpan bytes, size_t minimum, size_t maximum) {
  if (bytes.size() < minimum || bytes.size() > maximum || bytes.size() > 255)
    return unexpected(DtlsError::BadLength);
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

DtlsResult<void> write_u16_prefixed(Bytes& out, ByteSpan bytes, size_t minimum) {
  if (bytes.size() < minimum || bytes.size() > 65535) return unexpected(DtlsError::BadLength);
  ByteWriter(out).u16(static_cast<uint16_t>(bytes.size())).bytes(bytes);
  return {};
}

DtlsResult<void> write_u16_list(Bytes& out, const std::vector<uint16_t>& values) {
  size_t n = values.size() * 2;
  if (n < 2 || n > 65534) return unexpected(DtlsError::BadLength);
  ByteWriter w(out);
  w.u16(static_cast<uint16_t>(n));
  for (uint16_t v : values) w.u16(v);
  return {};
}

DtlsResult<void> write_hello_extensions(Bytes& out, const std::optional<HelloExtensions>& extensions) {
  if (!extensions) return {};
  return guarded(out, [&]() -> DtlsResult<void> {
    size_t block_at = out.size();
    out.resize(block_at + 2);
    for (const auto& e : *extensions) {
      size_t at = out.size();
      ByteWriter(out).u16(e.type).u16(0);
      auto r = write_extension_content(out, e);
      if (!r) return r;
      size_t len = out.size() - at - 4;
      if (len > 65535) return unexpected(DtlsError::BadLength);
      store_be16(out.data() + at + 2, static_cast<uint16_t>(len));
    }
    size_t block = out.size() - block_at - 2;
    if (block >= 65536) return unexpected(DtlsError::BadLength);
    store_be16(out.data() + block_at, static_cast<uint16_t>(block));
    return {};
  });
}

DtlsResult<void> write_client_hello(Bytes& out, const ClientHello& h) {
  return guarded(out, [&]() -> DtlsResult<void> {
    ByteWriter(out).u8(h.version_major).u8(h.version_minor).bytes(h.random);
    if (auto r = write_u8_prefixed(out, h.session_id, 0, 32); !r) return r;
    if (auto r = write_u8_prefixed(out, h.cookie, 0, 255); !r) return r;
    if (auto r = write_u16_list(out, h.cipher_suites); !r) return r;
    if (auto r = write_u8_prefixed(out, h.compression_methods, 1, 255); !r) return r;
    return write_hello_extensions(out, h.extensions);
  });
}

DtlsResult<void> write_server_hello(Bytes& out, const ServerHello& h) {
  return guarded(out, [&]() -> DtlsResult<void> {
    ByteWriter(out).u8(h.version_major).u8(h.version_minor).bytes(h.random);
    if (auto r = write_u8_prefixed(out, h.session_id, 0, 32); !r) return r;
    ByteWriter(out).u16(h.cipher_suite).u8(h.compression_method);
    return write_hello_extensions(out, h.extensions);
  });
}

DtlsResult<void> write_hello_verify_request(Bytes& out, const HelloVerifyRequest& m) {
  return guarded(out, [&]() -> DtlsResult<void> {
    ByteWriter(out).u8(m.version_major).u8(m.version_minor);
    return write_u8_prefixed(out, m.cookie, 0, 255);
  });
}

DtlsResult<void> write_certificate_list(Bytes& out, const std::vector<Bytes>& certificates) {
  return guarded(out, [&]() -> DtlsResult<void> {
    size_t at = out.size();
    out.resize(at + 3);
    for (const auto& c : certificates) {
      if (c.empty() || c.size() >= (1u << 24)) return unexpected(DtlsError::BadLength);
      ByteWriter(out).u24(static_cast<uint32_t>(c.size())).bytes(c);
    }
    size_t total = out.size() - at - 3;
    if (total >= (1u << 24)) return unexpected(DtlsError::BadLength);
    store_be24(out.data() + at, static_cast<uint32_t>(total));
    return {};
  });
}

DtlsResult<void> write_server_key_exchange(Bytes& out, const ServerKeyExchange& m) {
  return guarded(out, [&]() -> DtlsResult<void> {
    ByteWriter(out).u8(m.curve_type).u16(m.named_curve);
    if (auto r = write_u8_prefixed(out, m.point, 1, 255); !r) return r;
    ByteWriter(out).u8(m.hash).u8(m.signature);
    return write_u16_prefixed(out, m.signature_bytes, 0);
  });
}

DtlsResult<void> write_certificate_request(Bytes& out, const CertificateRequest& m) {
  return guarded(out, [&]() -> DtlsResult<void> {
    if (auto r = write_u8_prefixed(out, m.certificate_types, 1, 255); !r) return r;
    if (auto r = write_u16_list(out, m.signature_algorithms); !r) return r;
    Bytes cas;
    for (const auto& dn : m.certificate_authorities)
      if (auto r = write_u16_prefixed(cas, dn, 1); !r) return r;
    return write_u16_prefixed(out, cas, 0);
  });
}

DtlsResult<void> write_certificate_verify(Bytes& out, const CertificateVerify& m) {
  return guarded(out, [&]() -> DtlsResult<void> {
    ByteWriter(out).u8(m.hash).u8(m.signature);
    return write_u16_prefixed(out, m.signature_bytes, 0);
  });
}

DtlsResult<void> write_client_key_exchange(Bytes& out, const ClientKeyExchange& m) {
  return write_u8_prefixed(out, m.point, 1, 255);
}

DtlsResult<void> push_extension(HelloExtensions& list, HelloExtension extension) {
  if (extension.kind == HelloExtension::Kind::Unknown && is_known_extension_type(extension.type))
    return unexpected(DtlsError::Malformed);
  for (const auto& e : list)
    if (e.type == extension.type) return unexpected(DtlsError::DuplicateExtension);
  list.push_back(std::move(extension));
  return {};
}

DtlsResult<HelloExtensions> build_hello_extensions(const std::vector<uint16_t>& srtp_profiles) {
  HelloExtensions list;
  for (auto e : {HelloExtension::supported_groups({23}), HelloExtension::ec_point_formats({0}),
                 HelloExtension::signature_algorithms({0x0403, 0x0401}), HelloExtension::use_srtp(srtp_profiles),
                 HelloExtension::extended_master_secret(), HelloExtension::renegotiation_info()})
    TOVREK_TRY(push_extension(list, std::move(e)));
  return list;
}

const HelloExtension* find_extension(const HelloExtensions& list, HelloExtension::Kind kind) {
  for (const auto& e : list)
    if (e.kind == kind) return &e;
  return nullptr;
}

const std::vector<uint16_t>* supported_groups(const HelloExtensions& list) {
  auto* e = find_extension(list, HelloExtension::Kind::SupportedGroups);
  return e ? &e->values : nullptr;
}
const Bytes* ec_point_formats(const HelloExtensions& list) {
  auto* e = find_extension(list, HelloExtension::Kind::EcPointFormats);
  return e ? &e->bytes : nullptr;
}
const std::vector<uint16_t>* signature_algorithms(const HelloExtensions& list) {
  auto* e = find_extension(list, HelloExtension::Kind::SignatureAlgorithms);
  return e ? &e->values : nullptr;
}

}  // namespace tovrek::dtls
