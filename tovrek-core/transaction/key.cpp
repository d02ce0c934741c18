/*
 * Builds the keys that tie a message to its transaction, and hashes them for the indexes.
 * transaction_key_of reads the top Via first: a magic-cookie branch gives the short key at once,
 * while other requests are identified by a set of header fields. request_key and merge_key_of
 * build the client and merged-request keys. The KeyedHash operators write the same fields that key
 * equality compares, so equal keys hash alike.
 */
#include "tovrek-core/transaction/key.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/header/text.hpp"

namespace tovrek::core {
namespace {

constexpr std::string_view kMagicCookie = "z9hG4bK";

HeaderError not_a_request() { return HeaderError::malformed("not a request"); }

Result<Via, HeaderError> first_via(const RawMessageView& m) {
  auto values = m.header_values(KnownName::Via);
  auto first = values.next();
  if (!first) return make_unexpected(HeaderError::missing());
  return Via::parse(*first);
}

// No default port is filled in: "Example.COM" gives "example.com" and "Example.COM:5060" gives
// "example.com:5060", which are different keys. The brackets around an IPv6 address keep its own
// colons apart from the port's.
std::string sent_by_text(const Via& via) {
  std::string out;
  const UriHost& h = via.sent_by.host;
  switch (h.kind) {
    case UriHost::Kind::Name: out = ascii_lowercase(h.name); break;
    case UriHost::Kind::Ipv4: out = to_string(h.address); break;
    case UriHost::Kind::Ipv6: out = "[" + to_string(h.address) + "]"; break;
  }
  if (via.sent_by.port) out += ":" + std::to_string(*via.sent_by.port);
  return out;
}

// Keeps three outcomes apart: an unreadable address is an error, a missing tag is an empty
// optional, and a present tag is copied into its own string, because `address` is gone on return.
Result<std::optional<std::string>, HeaderError> tag_of(Result<NameAddr, HeaderError> address) {
  if (!address) return make_unexpected(address.error());
  auto tag = address->tag();
  if (!tag) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(tag->view()));
}

}  // namespace

std::string method_key_text(const Method& method) { return std::string(method.as_str()); }

const std::string& TransactionKey::method() const {
  if (auto* k = rfc3261()) return k->method;
  return rfc2543()->method;
}

bool TransactionKey::same_but_method(const TransactionKey& other) const {
  if (auto* a = rfc3261()) {
    auto* b = other.rfc3261();
    // `b` is null when the other key has the other form, so keys of different forms never match.
    return b && a->branch == b->branch && a->sent_by == b->sent_by;
  }
  auto* a = rfc2543();
  auto* b = other.rfc2543();
  return b && a->request_uri == b->request_uri && a->from_tag == b->from_tag && a->call_id == b->call_id &&
         a->cseq == b->cseq && a->via == b->via && a->to_tag == b->to_tag;
}

Result<TransactionKey, HeaderError> transaction_key_of(const RawMessageView& m, const Method& method) {
  auto via = first_via(m);
  if (!via) return make_unexpected(via.error());
  std::string method_text = method_key_text(method);

  auto branch = via->branch();
  // The cookie is 7 characters and at least one more must follow: "z9hG4bK1" passes, while a bare
  // "z9hG4bK" falls through to the field-based key. The comparison is case-sensitive.
  if (branch && branch->view().size() >= 8 && branch->view().substr(0, 7) == kMagicCookie) {
    return TransactionKey{Rfc3261Key{std::string(branch->view()), sent_by_text(*via), std::move(method_text)}};
  }
  if (!m.kind().is_request()) return make_unexpected(not_a_request());

  Rfc2543Key k;
  auto cseq = m.cseq();
  if (!cseq) return make_unexpected(cseq.error());
  k.cseq = cseq->number;
  auto from_tag = tag_of(m.from_header());
  if (!from_tag) return make_unexpected(from_tag.error());
  k.from_tag = std::move(*from_tag);
  // An ACK's To may carry a tag that the response added and the INVITE lacked, so it is left out
  // of the key. The message's own method is tested because `method` may be INVITE for an ACK.
  if (m.method_text() != "ACK") {
    auto to_tag = tag_of(m.to_header());
    if (!to_tag) return make_unexpected(to_tag.error());
    k.to_tag = std::move(*to_tag);
  }
  k.request_uri = std::string(m.request_uri_text());
  auto call_id = m.call_id();
  if (!call_id) return make_unexpected(call_id.error());
  k.call_id = std::string(trim_blank(*call_id));
  k.method = std::move(method_text);
  auto whole_via = m.header(KnownName::Via);
  if (!whole_via) return make_unexpected(HeaderError::missing());
  k.via = std::string(*whole_via);
  return TransactionKey{std::move(k)};
}

Result<std::string, HeaderError> via_branch(const Via& via) {
  auto branch = via.branch();
  if (!branch) return make_unexpected(HeaderError::malformed("Via has no branch to match on"));
  return std::string(branch->view());
}

Result<ClientKey, HeaderError> request_key(const RawMessageView& m) {
  if (!m.kind().is_request()) return make_unexpected(not_a_request());
  auto method = Method::parse(m.method_text());
  // A method that does not parse gives an empty text, not an error; the key then rests on the
  // branch.
  std::string method_text = method ? method_key_text(*method) : std::string();
  auto via = first_via(m);
  if (!via) return make_unexpected(via.error());
  // Unlike the server key, this takes a branch without the magic cookie too.
  auto branch = via_branch(*via);
  if (!branch) return make_unexpected(branch.error());
  return ClientKey{std::move(*branch), std::move(method_text)};
}

std::optional<MergeKey> merge_key_of(const RawMessageView& m) {
  auto from = m.from_header();
  if (!from) return std::nullopt;
  auto tag = from->tag();
  if (!tag) return std::nullopt;
  auto call_id = m.call_id();
  if (!call_id) return std::nullopt;
  auto cseq = m.cseq();
  if (!cseq) return std::nullopt;
  // The tag is lower-cased here but kept as is in the server key: "AbC" and "abc" merge, yet make
  // different field-based server keys.
  return MergeKey{ascii_lowercase(tag->view()), std::string(trim_blank(*call_id)), cseq->number,
                  method_key_text(cseq->method)};
}

size_t KeyedHash::operator()(const TransactionKey& k) const {
  SipHasher13 h(key);
  if (auto* a = k.rfc3261()) {
    // The leading 0 or 1 separates the two key forms in the hash input.
    h.write_u32(0);
    h.write_text(a->branch);
    h.write_text(a->sent_by);
    h.write_text(a->method);
  } else {
    auto* b = k.rfc2543();
    h.write_u32(1);
    h.write_u32(b->cseq);
    h.write_text(b->from_tag.value_or(""));
    // A missing tag and an empty one write the same text, though equality tells them apart; this
    // flag makes their hash input differ.
    h.write_u32(b->from_tag ? 1 : 0);
    h.write_text(b->to_tag.value_or(""));
    h.write_u32(b->to_tag ? 1 : 0);
    h.write_text(b->request_uri);
    h.write_text(b->call_id);
    h.write_text(b->method);
    h.write_text(b->via);
  }
  return static_cast<size_t>(h.finish());
}

size_t KeyedHash::operator()(const ClientKey& k) const {
  SipHasher13 h(key);
  h.write_text(k.branch);
  h.write_text(k.method);
  return static_cast<size_t>(h.finish());
}

size_t KeyedHash::operator()(const MergeKey& k) const {
  SipHasher13 h(key);
  h.write_text(k.from_tag);
  h.write_text(k.call_id);
  // Needs no terminator, as it always takes four bytes.
  h.write_u32(k.cseq);
  h.write_text(k.method);
  return static_cast<size_t>(h.finish());
}

}  // namespace tovrek::core
