#include "tovrek-identity/der/oid.hpp"

#include <cstdint>
#include <vector>

namespace tovrek::identity::der {
namespace {

// The arcs encoded in content, or nothing for an arc above 64 bits.
std::optional<std::vector<uint64_t>> decode_arcs(ByteSpan content) {
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  for (uint8_t b : content) {
    if (v > (UINT64_MAX >> 7)) return std::nullopt;
    v = v << 7 | (b & 0x7F);
    if ((b & 0x80) == 0) {
      arcs.push_back(v);
      v = 0;
    }
  }
  return arcs;
}

void encode_arc(Bytes& out, uint64_t v) {
  uint8_t buf[10];
  size_t n = 0;
  do {
    buf[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 0) {
    --n;
    out.push_back(static_cast<uint8_t>(buf[n] | (n > 0 ? 0x80 : 0)));
  }
}

}  // namespace

std::optional<ObjectIdentifier> ObjectIdentifier::from_content(ByteSpan content) {
  if (content.empty() || (content.back() & 0x80) != 0) return std::nullopt;
  bool arc_start = true;
  for (uint8_t b : content) {
    if (arc_start && b == 0x80) return std::nullopt;
    arc_start = (b & 0x80) == 0;
  }
  return ObjectIdentifier(Bytes(content.begin(), content.end()));
}

std::optional<ObjectIdentifier> ObjectIdentifier::from_text(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t i = 0;
  while (i <= dotted.size()) {
    size_t end = dotted.find('.', i);
    if (end == std::string_view::npos) end = dotted.size();
    if (end == i) return std::nullopt;
    uint64_t v = 0;
    for (size_t k = i; k < end; ++k) {
      const char c = dotted[k];
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    arcs.push_back(v);
    i = end + 1;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > UINT64_MAX - 80) return std::nullopt;
  Bytes out;
  encode_arc(out, arcs[0] * 40 + arcs[1]);
  for (size_t k = 2; k < arcs.size(); ++k) encode_arc(out, arcs[k]);
  return ObjectIdentifier(std::move(out));
}

std::string ObjectIdentifier::text() const {
  auto arcs = decode_arcs(content_);
  if (!arcs || arcs->empty()) return "?";
  std::string out;
  const uint64_t first = (*arcs)[0];
  if (first < 40) {
    out = "0." + std::to_string(first);
  } else if (first < 80) {
    out = "1." + std::to_string(first - 40);
  } else {
    out = "2." + std::to_string(first - 80);
  }
  for (size_t k = 1; k < arcs->size(); ++k) out += "." + std::to_string((*arcs)[k]);
  return out;
}

namespace oids {
const ObjectIdentifier& basic_constraints() {
  static const ObjectIdentifier oid = *ObjectIdentifier::from_text("2.5.29.19");
  return oid;
}
const ObjectIdentifier& key_usage() {
  static const ObjectIdentifier oid = *ObjectIdentifier::from_text("2.5.29.15");
  return oid;
}
const ObjectIdentifier& tn_auth_list() {
  static const ObjectIdentifier oid = *ObjectIdentifier::from_text("1.3.6.1.5.5.7.1.26");
  return oid;
}
const ObjectIdentifier& ec_public_key() {
  static const ObjectIdentifier oid = *ObjectIdentifier::from_text("1.2.840.10045.2.1");
  return oid;
}
const ObjectIdentifier& prime256v1() {
  static const ObjectIdentifier oid = *ObjectIdentifier::from_text("1.2.840.10045.3.1.7");
  return oid;
}
const ObjectIdentifier& ecdsa_with_sha256() {
  static const ObjectIdentifier oid = *ObjectIdentifier::from_text("1.2.840.10045.4.3.2");
  return oid;
}
}  // namespace oids

}  // namespace tovrek::identity::der
