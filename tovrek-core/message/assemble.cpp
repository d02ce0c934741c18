#include "tovrek-core/message/assemble.hpp"

#include "tovrek-core/header/name_addr.hpp"

namespace tovrek::core {

Result<OutgoingRequest, BuildError> assemble_request(const RequestTemplate& t, const RequestStamp& s,
                                                     std::span<const HeaderName> leave_out) {
  if (!t.to_value) return make_unexpected(BuildError::missing_field("To"));
  if (!t.from_value) return make_unexpected(BuildError::missing_field("From"));
  OutgoingRequest r;
  r.method = t.method;
  r.request_uri = std::string(t.target.text());
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Via, s.via));
  r.max_forwards(t.max_forwards);
  auto from = NameAddr::parse(*t.from_value);
  if (from && from->tag())
    r.entries.push_back(HeaderEntry::borrowed(KnownName::From, *t.from_value));
  else
    r.entries.push_back({KnownName::From, TaggedText{CowText(std::string_view(*t.from_value)), s.from_tag}});
  r.entries.push_back(HeaderEntry::borrowed(KnownName::To, *t.to_value));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::CallId, t.call_id_value ? *t.call_id_value : s.call_id));
  r.entries.push_back({KnownName::CSeq, CSeqValue{s.cseq, t.method}});
  if (s.supported) r.entries.push_back(HeaderEntry::borrowed(KnownName::Supported, *s.supported));
  for (const std::string& route : t.route_values) r.entries.push_back(HeaderEntry::borrowed(KnownName::Route, route));
  if (t.contact_value) r.entries.push_back(HeaderEntry::borrowed(KnownName::Contact, *t.contact_value));
  std::vector<HeaderName> dropped(leave_out.begin(), leave_out.end());
  for (const ExtraField& f : s.extra) {
    r.entries.push_back(HeaderEntry::borrowed(f.name, f.value));
    dropped.push_back(f.name);
  }
  if (auto a = apply_header_fields(t.fields, r.entries, s.supported.has_value(), dropped); !a)
    return make_unexpected(a.error());
  if (t.content_type) r.content_type = *t.content_type;
  if (t.body_bytes) r.body = *t.body_bytes;
  return r;
}

}  // namespace tovrek::core
