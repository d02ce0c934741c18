#include "tovrek-identity/x509/extensions.hpp"

#include "tovrek-identity/der/reader.hpp"
#include "tovrek-identity/x509/certificate.hpp"

namespace tovrek::identity {
namespace {

// One IA5String TLV filling `content` exactly.
std::optional<std::string> only_ia5(ByteSpan content) {
  size_t pos = 0;
  auto e = read_short_tlv(content, pos);
  if (!e || pos != content.size() || e->encoded[0] != 0x16) return std::nullopt;
  for (uint8_t b : e->content)
    if (b >= 0x80) return std::nullopt;
  return std::string(as_text(e->content));
}

std::optional<std::string> ia5_at(ByteSpan content, size_t& pos) {
  auto e = read_short_tlv(content, pos);
  if (!e || e->encoded[0] != 0x16) return std::nullopt;
  for (uint8_t b : e->content)
    if (b >= 0x80) return std::nullopt;
  return std::string(as_text(e->content));
}

}  // namespace

std::optional<BasicConstraints> parse_basic_constraints(ByteSpan value) {
  der::DerReader top(value);
  auto seq = top.read_sequence();
  if (!seq || !top.at_end()) return std::nullopt;
  BasicConstraints out;
  if (seq->next_is(der::tags::Boolean)) {
    auto ca = seq->read_boolean();
    if (!ca) return std::nullopt;
    out.ca = *ca;
  }
  if (!seq->at_end()) {
    if (!seq->next_is(der::tags::Integer)) return std::nullopt;
    auto bytes = seq->read_integer_bytes();
    if (!bytes || bytes->size() > 2 || (*bytes)[0] >= 0x80) return std::nullopt;
    const unsigned v = bytes->size() == 2 ? (unsigned{(*bytes)[0]} << 8 | (*bytes)[1]) : (*bytes)[0];
    if (v > 255) return std::nullopt;
    out.path_len_constraint = static_cast<uint8_t>(v);
  }
  if (!seq->at_end()) return std::nullopt;
  return out;
}

std::optional<KeyUsage> parse_key_usage(ByteSpan value) {
  der::DerReader top(value);
  auto e = top.read(der::tags::BitString);
  if (!e || !top.at_end()) return std::nullopt;
  const ByteSpan c = e->content;
  if (c.empty() || c[0] >= 8 || (c.size() == 1 && c[0] != 0)) return std::nullopt;
  const size_t bits = (c.size() - 1) * 8 - c[0];
  if (bits > 16) return std::nullopt;
  KeyUsage out;
  for (size_t i = 0; i < 9 && i < bits; ++i) out.flags[i] = (c[1 + i / 8] >> (7 - i % 8) & 1) != 0;
  return out;
}

std::optional<TnAuthList> parse_tn_auth_list(ByteSpan value) {
  size_t pos = 0;
  auto outer = read_short_tlv(value, pos);
  if (!outer || outer->encoded[0] != 0x30 || pos != value.size()) return std::nullopt;
  TnAuthList list;
  const ByteSpan content = outer->content;
  size_t p = 0;
  while (p < content.size()) {
    auto entry = read_short_tlv(content, p);
    if (!entry) return std::nullopt;
    switch (entry->encoded[0]) {
      case 0xA0: {
        auto code = only_ia5(entry->content);
        if (!code) return std::nullopt;
        list.entries.push_back(TnEntry{TnEntry::Spc{std::move(*code)}});
        break;
      }
      case 0xA1: {
        size_t q = 0;
        auto seq = read_short_tlv(entry->content, q);
        if (!seq || seq->encoded[0] != 0x30 || q != entry->content.size()) return std::nullopt;
        size_t r = 0;
        auto start = ia5_at(seq->content, r);
        if (!start) return std::nullopt;
        auto count = read_short_tlv(seq->content, r);
        if (!count || count->encoded[0] != 0x02) return std::nullopt;
        ByteSpan c = count->content;
        if (c.empty() || c[0] >= 0x80) return std::nullopt;
        if (c[0] == 0 && c.size() > 1) {
          if (c[1] < 0x80) return std::nullopt;
          c = c.subspan(1);
        }
        if (c.size() > 8) return std::nullopt;
        uint64_t n = 0;
        for (uint8_t b : c) n = n << 8 | b;
        // Later elements of the range are skipped, but must be well formed.
        while (r < seq->content.size())
          if (!read_short_tlv(seq->content, r)) return std::nullopt;
        list.entries.push_back(TnEntry{TnEntry::Range{std::move(*start), n}});
        break;
      }
      case 0xA2: {
        auto number = only_ia5(entry->content);
        if (!number) return std::nullopt;
        list.entries.push_back(TnEntry{TnEntry::One{std::move(*number)}});
        break;
      }
      default: return std::nullopt;
    }
  }
  if (!check_tn_auth_list(list)) return std::nullopt;
  return list;
}

bool check_tn_auth_list(const TnAuthList& list) {
  if (list.entries.empty()) return false;
  for (const TnEntry& entry : list.entries) {
    if (const auto* spc = std::get_if<TnEntry::Spc>(&entry.value)) {
      if (spc->code.empty()) return false;
      for (char c : spc->code)
        if (c < 0x21 || c > 0x7E) return false;
    } else if (const auto* one = std::get_if<TnEntry::One>(&entry.value)) {
      if (one->number.empty() || one->number.size() > 15) return false;
      for (char c : one->number)
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return false;
    } else if (const auto* range = std::get_if<TnEntry::Range>(&entry.value)) {
      if (range->start.empty() || range->start.size() > 15 || range->count < 2) return false;
      uint64_t start = 0;
      for (char c : range->start) {
        if (c < '0' || c > '9') return false;
        start = start * 10 + static_cast<uint64_t>(c - '0');
      }
      uint64_t bound = 1;
      for (size_t i = 0; i < range->start.size(); ++i) bound *= 10;
      if (range->count > UINT64_MAX - start || start + range->count >= bound) return false;
    }
  }
  return true;
}

}  // namespace tovrek::identity
