#pragma once
// OBJECT IDENTIFIERs held as their DER content octets; two are equal when
// their octets are.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"

namespace tovrek::identity::der {

class ObjectIdentifier {
 public:
  ObjectIdentifier() = default;
  // Content octets that form a valid OID: non-empty, each arc minimally
  // encoded (no leading 0x80), the last octet ending an arc.
  static std::optional<ObjectIdentifier> from_content(ByteSpan content);
  // Dotted decimal text such as "1.2.840.10045.2.1".
  static std::optional<ObjectIdentifier> from_text(std::string_view dotted);

  ByteSpan content() const { return content_; }
  // Dotted decimal; "?" for an OID with an arc beyond 64 bits.
  std::string text() const;
  bool operator==(const ObjectIdentifier&) const = default;

 private:
  explicit ObjectIdentifier(Bytes content) : content_(std::move(content)) {}
  Bytes content_;
};

inline std::string to_string(const ObjectIdentifier& oid) { return oid.text(); }

// The identifiers caller identity compares against.
namespace oids {
const ObjectIdentifier& basic_constraints();  // 2.5.29.19
const ObjectIdentifier& key_usage();          // 2.5.29.15
const ObjectIdentifier& tn_auth_list();       // 1.3.6.1.5.5.7.1.26
const ObjectIdentifier& ec_public_key();      // 1.2.840.10045.2.1
const ObjectIdentifier& prime256v1();         // 1.2.840.10045.3.1.7
const ObjectIdentifier& ecdsa_with_sha256();  // 1.2.840.10045.4.3.2
}  // namespace oids

}  // namespace tovrek::identity::der
