// The fields a received request must carry in readable form before the
// stack relies on them; the first one at fault is named.
#include "tovrek-core/header/auth.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core::access {
namespace {

Result<void, FieldError> fail(std::string_view field, HeaderError e) { return make_unexpected(FieldError{field, e}); }

Result<void, FieldError> routes(const RawMessageView& m, KnownName name, std::string_view field) {
  HeaderValues values(FieldCursor(m.bytes(), m.headers(), name));
  while (auto e = values.next()) {
    auto entry = parse_route_entry(*e);
    if (!entry) return fail(field, entry.error());
  }
  return {};
}

}  // namespace

Result<void, FieldError> check_request(const RawMessageView& m) {
  // Request-URI.
  auto uri = request_uri(m);
  if (!uri || !*uri) return fail("Request-URI", HeaderError::malformed("URI"));
  {
    const Uri& u = **uri;
    auto p = u.parts();
    bool headers = p ? (!p->headers.empty() || u.text().ends_with('?')) : u.text().find('?') != std::string_view::npos;
    if (headers) return fail("Request-URI", HeaderError::malformed("a Request-URI carries no headers"));
  }

  // Via.
  {
    HeaderValues vias(FieldCursor(m.bytes(), m.headers(), KnownName::Via));
    size_t n = 0;
    while (auto e = vias.next()) {
      ++n;
      auto via = Via::parse(*e);
      if (!via) return fail("Via", via.error());
    }
    if (n == 0) return fail("Via", HeaderError::missing());
  }

  if (auto c = call_id(m); !c) return fail("Call-ID", c.error());

  auto c = cseq(m);
  if (!c) return fail("CSeq", c.error());
  Method line = Method::parse(m.method_text()).value_or(Method::extension(""));
  if (!(c->method == line))
    return fail("CSeq", HeaderError::malformed("CSeq names a different method than the start line"));

  if (auto f = from_header(m); !f) return fail("From", f.error());
  if (auto t = to_header(m); !t) return fail("To", t.error());

  auto contact = contacts(m);
  if (!contact) return fail("Contact", contact.error());
  while (auto e = contact->next())
    if (!*e) return fail("Contact", e->error());

  if (auto r = routes(m, KnownName::Route, "Route"); !r) return r;
  if (auto r = routes(m, KnownName::RecordRoute, "Record-Route"); !r) return r;

  struct Auth {
    KnownName name;
    std::string_view field;
  };
  for (Auth a : {Auth{KnownName::WwwAuthenticate, "WWW-Authenticate"},
                 Auth{KnownName::ProxyAuthenticate, "Proxy-Authenticate"},
                 Auth{KnownName::Authorization, "Authorization"},
                 Auth{KnownName::ProxyAuthorization, "Proxy-Authorization"}}) {
    FieldValues values(FieldCursor(m.bytes(), m.headers(), a.name));
    while (auto v = values.next())
      if (auto h = AuthHeader::parse(*v); !h) return fail(a.field, h.error());
  }

  if (count(m, KnownName::MaxForwards) > 0)
    if (auto r = max_forwards(m); !r) return fail("Max-Forwards", r.error());
  if (count(m, KnownName::Expires) > 0)
    if (auto r = expires(m); !r) return fail("Expires", r.error());
  if (count(m, KnownName::ContentLength) > 0)
    if (auto r = content_length(m); !r) return fail("Content-Length", r.error());
  if (count(m, KnownName::ContentType) > 0)
    if (auto r = content_type(m); !r) return fail("Content-Type", r.error());
  if (count(m, KnownName::Date) > 0)
    if (auto r = date(m); !r) return fail("Date", r.error());
  return {};
}

}  // namespace tovrek::core::access
