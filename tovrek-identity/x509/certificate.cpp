#include "tovrek-identity/x509/certificate.hpp"

#include <algorithm>

namespace tovrek::identity {
namespace {

using der::DerError;
using der::DerReader;

template <class T>
using R = Result<T, DerError>;

R<AlgorithmIdentifier> read_algorithm(DerReader& outer) {
  TOVREK_TRY_ASSIGN(seq, outer.read_sequence());
  TOVREK_TRY_ASSIGN(oid, seq.read_oid());
  AlgorithmIdentifier out{oid, std::nullopt};
  if (!seq.at_end()) {
    TOVREK_TRY_ASSIGN(params, seq.read_any());
    out.parameters = DerValue{params.tag, Bytes(params.content.begin(), params.content.end())};
  }
  TOVREK_TRY(seq.finish());
  return out;
}

R<Name> read_name(DerReader& outer) {
  TOVREK_TRY_ASSIGN(seq, outer.read_sequence());
  Name name;
  while (!seq.at_end()) {
    TOVREK_TRY_ASSIGN(set, seq.read_set());
    std::vector<std::pair<ByteSpan, AttributeTypeAndValue>> entries;
    while (!set.at_end()) {
      auto encoded = set.remaining();
      TOVREK_TRY_ASSIGN(attr, set.read_sequence());
      const size_t used = encoded.size() - set.remaining().size();
      TOVREK_TRY_ASSIGN(type, attr.read_oid());
      TOVREK_TRY_ASSIGN(value, attr.read_any());
      TOVREK_TRY(attr.finish());
      entries.push_back(
          {encoded.first(used),
           AttributeTypeAndValue{type, DerValue{value.tag, Bytes(value.content.begin(), value.content.end())}}});
    }
    // A SET OF with no member cannot name anything.
    if (entries.empty()) return make_unexpected(DerError::UnexpectedTag);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
    });
    RelativeDistinguishedName rdn;
    for (auto& e : entries) rdn.push_back(std::move(e.second));
    name.rdns.push_back(std::move(rdn));
  }
  return name;
}

R<der::BitString> read_implicit_bit_string(DerReader& r, uint32_t number) {
  TOVREK_TRY_ASSIGN(e, r.read(der::Tag::context(number, false)));
  const ByteSpan c = e.content;
  if (c.empty() || c[0] > 7 || (c.size() == 1 && c[0] != 0)) return make_unexpected(DerError::BadBitString);
  return der::BitString{c[0], Bytes(c.begin() + 1, c.end())};
}

R<Certificate> read_certificate(ByteSpan input) {
  DerReader top(input);
  TOVREK_TRY_ASSIGN(cert, top.read_sequence());
  TOVREK_TRY(top.finish());
  TOVREK_TRY_ASSIGN(tbs, cert.read_sequence());
  Certificate out;

  if (tbs.next_is(der::Tag::context(0, true))) {
    TOVREK_TRY_ASSIGN(explicit_version, tbs.read_constructed(der::Tag::context(0, true)));
    TOVREK_TRY_ASSIGN(version, explicit_version.read_signed());
    TOVREK_TRY(explicit_version.finish());
    if (version < 0 || version > 2) return make_unexpected(DerError::IntegerOutOfRange);
    out.version = static_cast<uint8_t>(version);
  }
  TOVREK_TRY_ASSIGN(serial, tbs.read_integer_bytes());
  if (serial.size() > 21) return make_unexpected(DerError::IntegerOutOfRange);
  out.serial_number.assign(serial.begin(), serial.end());
  TOVREK_TRY_ASSIGN(signature, read_algorithm(tbs));
  out.signature = std::move(signature);
  TOVREK_TRY_ASSIGN(issuer, read_name(tbs));
  out.issuer = std::move(issuer);
  {
    TOVREK_TRY_ASSIGN(validity, tbs.read_sequence());
    TOVREK_TRY_ASSIGN(not_before, validity.read_time());
    TOVREK_TRY_ASSIGN(not_after, validity.read_time());
    TOVREK_TRY(validity.finish());
    out.not_before = not_before;
    out.not_after = not_after;
  }
  TOVREK_TRY_ASSIGN(subject, read_name(tbs));
  out.subject = std::move(subject);
  {
    TOVREK_TRY_ASSIGN(spki, tbs.read_sequence());
    TOVREK_TRY_ASSIGN(algorithm, read_algorithm(spki));
    TOVREK_TRY_ASSIGN(key, spki.read_bit_string());
    TOVREK_TRY(spki.finish());
    out.subject_public_key_info = SubjectPublicKeyInfo{std::move(algorithm), std::move(key)};
  }
  if (tbs.next_is(der::Tag::context(1, false))) {
    TOVREK_TRY_ASSIGN(id, read_implicit_bit_string(tbs, 1));
    out.issuer_unique_id = std::move(id);
  }
  if (tbs.next_is(der::Tag::context(2, false))) {
    TOVREK_TRY_ASSIGN(id, read_implicit_bit_string(tbs, 2));
    out.subject_unique_id = std::move(id);
  }
  if (tbs.next_is(der::Tag::context(3, true))) {
    TOVREK_TRY_ASSIGN(explicit_extensions, tbs.read_constructed(der::Tag::context(3, true)));
    TOVREK_TRY_ASSIGN(list, explicit_extensions.read_sequence());
    TOVREK_TRY(explicit_extensions.finish());
    std::vector<Extension> extensions;
    while (!list.at_end()) {
      TOVREK_TRY_ASSIGN(ext, list.read_sequence());
      TOVREK_TRY_ASSIGN(id, ext.read_oid());
      bool critical = false;
      if (ext.next_is(der::tags::Boolean)) {
        TOVREK_TRY_ASSIGN(flag, ext.read_boolean());
        critical = flag;
      }
      TOVREK_TRY_ASSIGN(value, ext.read_octet_string());
      TOVREK_TRY(ext.finish());
      extensions.push_back(Extension{id, critical, Bytes(value.begin(), value.end())});
    }
    out.extensions = std::move(extensions);
  }
  TOVREK_TRY(tbs.finish());
  TOVREK_TRY_ASSIGN(signature_algorithm, read_algorithm(cert));
  out.signature_algorithm = std::move(signature_algorithm);
  TOVREK_TRY_ASSIGN(signature_value, cert.read_bit_string());
  out.signature_value = std::move(signature_value);
  TOVREK_TRY(cert.finish());
  return out;
}

}  // namespace

std::optional<der::Element> read_short_tlv(ByteSpan in, size_t& pos) {
  if (pos > in.size() || in.size() - pos < 2) return std::nullopt;
  const size_t start = pos;
  size_t p = pos;
  const uint8_t tag = in[p++];
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  const uint8_t l0 = in[p++];
  size_t length;
  if (l0 < 0x80) {
    length = l0;
  } else if (l0 == 0x81) {
    if (p >= in.size() || in[p] < 0x80) return std::nullopt;
    length = in[p++];
  } else if (l0 == 0x82) {
    if (in.size() - p < 2 || in[p] == 0) return std::nullopt;
    length = size_t{in[p]} << 8 | in[p + 1];
    p += 2;
  } else {
    return std::nullopt;
  }
  if (in.size() - p < length) return std::nullopt;
  der::Element e{der::Tag{static_cast<der::TagClass>(tag >> 6), (tag & 0x20) != 0, static_cast<uint32_t>(tag & 0x1F)},
                 in.subspan(p, length), in.subspan(start, p + length - start)};
  pos = p + length;
  return e;
}

Result<Certificate, InfoReason> decode_certificate(ByteSpan der) {
  if (der.size() > kCertificateMaxSize) return make_unexpected(InfoReason::TooLarge);
  auto cert = read_certificate(der);
  if (!cert) return make_unexpected(InfoReason::UnreadableCertificate);
  // The signed octets, found again by hand: the outer SEQUENCE must cover the
  // whole input and its first element is tbsCertificate.
  size_t pos = 0;
  auto outer = read_short_tlv(der, pos);
  if (!outer || der[0] != 0x30 || pos != der.size()) return make_unexpected(InfoReason::UnreadableCertificate);
  size_t inner_pos = 0;
  auto tbs = read_short_tlv(outer->content, inner_pos);
  if (!tbs || outer->content[0] != 0x30) return make_unexpected(InfoReason::UnreadableCertificate);
  cert->tbs_der.assign(tbs->encoded.begin(), tbs->encoded.end());
  return std::move(*cert);
}

}  // namespace tovrek::identity
