/*
 * Reads from a message the parts a dialog is built from and turns each read failure into a
 * DialogError. Header failures pass through as field errors, except that an address whose URI does
 * not parse is examined a second time so that the caller gets the URI error itself. The functions
 * keep no state and can be called in any order.
 */
#include "tovrek-core/endpoint/dialog_fields.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core::dialog_fields {
namespace {

DialogError field(HeaderError e) { return DialogError::of_field(e); }

// The addr-spec of a name-addr text: inside the angle brackets when there
// are any, else the text before its parameters.
std::string_view addr_spec_of(std::string_view element) {
  // `<sip:h;x=1>;tag=2` gives `sip:h;x=1`, while the unbracketed `sip:h;tag=2` gives `sip:h`. An
  // unclosed bracket gives the rest of the text.
  size_t open = element.find('<');
  if (open != std::string_view::npos) {
    size_t close = element.find('>', open + 1);
    return element.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
  }
  return trim_blank(element.substr(0, element.find(';')));
}

// A name-addr read failure: the address itself not reading as a URI is a
// URI error (not UTF-8 first), anything else a field error.
DialogError address_error(HeaderError e, std::string_view element) {
  // This depends on the parser's reason being exactly "addr-spec"; with another text a bad URI
  // would come out as a field error. If the URI parses here after all, the original field error
  // stands.
  if (e.kind == HeaderError::Kind::Malformed && e.reason == "addr-spec") {
    std::string_view spec = addr_spec_of(element);
    if (!is_utf8(spec)) return DialogError::of_uri(UriError::NotUtf8);
    auto uri = Uri::parse(spec);
    if (!uri) return DialogError::of_uri(uri.error());
  }
  return field(e);
}

Result<NameAddr, DialogError> read_address(std::string_view element) {
  auto n = NameAddr::parse(element);
  if (!n) return make_unexpected(address_error(n.error(), element));
  return std::move(*n);
}

}  // namespace

Result<std::string_view, DialogError> call_id(const RawMessageView& m) {
  auto v = access::single(m, KnownName::CallId);
  if (!v) return make_unexpected(field(v.error()));
  return trim_blank(*v);
}

Result<NameAddr, DialogError> address(const RawMessageView& m, KnownName which) {
  auto v = access::single(m, which);
  if (!v) return make_unexpected(field(v.error()));
  auto n = read_address(*v);
  if (!n) return n;
  // The tag is checked once the address has been read, so a bad tag is a field error and not a URI
  // error.
  if (auto t = check_tag(*n); !t) return make_unexpected(field(t.error()));
  return n;
}

Result<CSeq, DialogError> cseq(const RawMessageView& m) {
  auto c = m.cseq();
  if (!c) return make_unexpected(field(c.error()));
  return *c;
}

Result<std::optional<Uri>, DialogError> remote_target(const RawMessageView& m) {
  HeaderValues values = m.header_values(KnownName::Contact);
  size_t count = 0;
  bool star = false;
  std::optional<std::string_view> first;
  // The walk goes on past the first element because a star may come later: `<sip:h>, *` ends with
  // count 2 and is malformed, a lone `*` with count 1 is no target.
  while (auto e = values.next_trimmed()) {
    ++count;
    if (trim_blank(*e) == "*") star = true;
    if (!first) first = *e;
  }
  if (star) {
    if (count == 1) return make_unexpected(DialogError::of(DialogError::Kind::NoRemoteTarget));
    return make_unexpected(field(HeaderError::malformed("Contact: * is the whole field or nothing")));
  }
  // No Contact is a success with an empty optional, which leaves it to the caller whether a target
  // is required.
  if (!first) return std::optional<Uri>();
  auto n = read_address(trim_blank(*first));
  if (!n) return make_unexpected(n.error());
  return std::optional<Uri>(n->uri());
}

Result<std::vector<Uri>, DialogError> record_route(const RawMessageView& m) {
  std::vector<Uri> out;
  HeaderValues values = m.header_values(KnownName::RecordRoute);
  while (auto e = values.next_trimmed()) {
    // One bad entry fails the whole read, so a partial route set is not handed out.
    auto n = read_address(trim_blank(*e));
    if (!n) return make_unexpected(n.error());
    if (!n->bracketed()) return make_unexpected(field(HeaderError::malformed("a route entry has to be in angle brackets")));
    out.push_back(n->uri());
  }
  return out;
}

}  // namespace tovrek::core::dialog_fields
