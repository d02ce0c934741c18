#pragma once
// Builds certificates field by field for tests, so each field can be bent in
// one place; the signature is made here over the tbsCertificate written.
#include <optional>
#include <string>
#include <vector>

#include "tovrek-crypto/digest.hpp"
#include "tovrek-identity/der/writer.hpp"
#include "tovrek-identity/keys/signing_key.hpp"

namespace tovrek::identity::testing {

using der::DerWriter;

inline Bytes element(der::Tag tag, ByteSpan content) { return DerWriter().element(tag, content).take(); }

inline Bytes name(const std::string& cn) {
  return DerWriter()
      .sequence([&](DerWriter& rdns) {
        rdns.constructed(der::tags::Set, [&](DerWriter& set) {
          set.sequence([&](DerWriter& atv) {
            atv.oid(*der::ObjectIdentifier::from_text("2.5.4.3")).element(der::tags::Utf8String, as_bytes(cn));
          });
        });
      })
      .take();
}

inline Bytes ecdsa_sha256() {
  return DerWriter().sequence([](DerWriter& s) { s.oid(der::oids::ecdsa_with_sha256()); }).take();
}

inline Bytes spki(ByteSpan point) {
  return DerWriter()
      .sequence([&](DerWriter& s) {
        s.sequence([](DerWriter& a) { a.oid(der::oids::ec_public_key()).oid(der::oids::prime256v1()); });
        s.bit_string(point);
      })
      .take();
}

inline Bytes extension(const der::ObjectIdentifier& id, std::optional<bool> critical, ByteSpan value) {
  return DerWriter()
      .sequence([&](DerWriter& s) {
        s.oid(id);
        if (critical) s.boolean(*critical);
        s.octet_string(value);
      })
      .take();
}

// A deterministic test key: the scalar is SHA-256 of a label.
inline SigningKey test_key(const std::string& label) {
  const auto scalar = crypto::sha256(as_bytes(label));
  return *SigningKey::create(scalar, "https://cert.example.org/" + label + ".pem");
}

struct CertSpec {
  std::optional<Bytes> version = element(der::Tag::context(0, true), DerWriter().integer(2).bytes());
  Bytes serial = DerWriter().integer(0x1234).take();
  Bytes signature = ecdsa_sha256();
  Bytes issuer = name("Issuer");
  Bytes validity = DerWriter()
                       .sequence([](DerWriter& v) {
                         v.element(der::tags::UtcTime, as_bytes("250101000000Z"));
                         v.element(der::tags::UtcTime, as_bytes("491231235959Z"));
                       })
                       .take();
  Bytes subject = name("Subject");
  Bytes spki;
  std::vector<Bytes> after_spki;  // unique ids and [3] extensions, already encoded
  Bytes signature_algorithm = ecdsa_sha256();
  std::optional<Bytes> signature_value;  // made with the signer when absent

  Bytes tbs() const {
    return DerWriter()
        .sequence([&](DerWriter& t) {
          if (version) t.raw(*version);
          t.raw(serial).raw(signature).raw(issuer).raw(validity).raw(subject).raw(spki);
          for (const Bytes& b : after_spki) t.raw(b);
        })
        .take();
  }
  Bytes build(const SigningKey& signer) const {
    const Bytes t = tbs();
    Bytes value = signature_value ? *signature_value
                                  : DerWriter().bit_string(signer.sign_message(t)->der()).take();
    return DerWriter().sequence([&](DerWriter& c) { c.raw(t).raw(signature_algorithm).raw(value); }).take();
  }
};

inline Bytes extensions(const std::vector<Bytes>& list) {
  return DerWriter()
      .constructed(der::Tag::context(3, true),
                   [&](DerWriter& e) {
                     e.sequence([&](DerWriter& s) {
                       for (const Bytes& b : list) s.raw(b);
                     });
                   })
      .take();
}

}  // namespace tovrek::identity::testing
