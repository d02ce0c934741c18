// Certificates and their extensions, as fetched from wherever a PASSporT
// points: the DER reader and the certificate decoder never read past their
// input, and whatever decodes can be asked for its key, extensions and
// signature without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-identity/der/reader.hpp"
#include "tovrek-identity/keys/certificate_signature.hpp"
#include "tovrek-identity/x509/certificate.hpp"
#include "tovrek-identity/x509/extensions.hpp"

namespace {

using namespace tovrek::identity;

// Walks every element, reading primitives as the types their tags name.
void walk(der::DerReader& r, int budget) {
  while (!r.at_end() && budget-- > 0) {
    auto tag = r.peek_tag();
    if (!tag) return;
    if (tag->constructed) {
      auto inner = r.read_constructed(*tag);
      if (!inner) return;
      walk(*inner, budget);
      continue;
    }
    der::DerReader copy = r;
    if (*tag == der::tags::Integer) (void)copy.read_signed();
    if (*tag == der::tags::Oid) {
      // Arcs beyond 64 bits have no dotted text ("?"); every other OID reads back the same.
      if (auto oid = copy.read_oid(); oid && oid->text() != "?") {
        auto again = der::ObjectIdentifier::from_text(oid->text());
        if (!again || *again != *oid) std::abort();
      }
    }
    if (*tag == der::tags::UtcTime || *tag == der::tags::GeneralizedTime) (void)copy.read_time();
    if (*tag == der::tags::BitString) (void)copy.read_bit_string();
    if (*tag == der::tags::Utf8String || *tag == der::tags::Ia5String || *tag == der::tags::PrintableString)
      (void)copy.read_string(*tag);
    if (!r.read_any()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tovrek::ByteSpan input(data, size);
  der::DerReader reader(input);
  walk(reader, 4096);
  (void)parse_basic_constraints(input);
  (void)parse_key_usage(input);
  (void)parse_tn_auth_list(input);

  auto cert = decode_certificate(input);
  if (!cert) return 0;
  if (cert->tbs_der.empty() || cert->tbs_der.size() >= size) std::abort();
  if (cert->extensions) {
    for (const Extension& e : *cert->extensions) {
      (void)parse_basic_constraints(e.extn_value);
      (void)parse_key_usage(e.extn_value);
      (void)parse_tn_auth_list(e.extn_value);
    }
  }
  if (auto key = cert->p256_key()) (void)verify_certificate_signature(*cert, *key, 0);
  return 0;
}
