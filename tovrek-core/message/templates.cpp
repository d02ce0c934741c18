#include "tovrek-core/message/templates.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {

bool is_owned_name(const HeaderName& name) {
  auto k = name.known();
  if (!k) return false;
  switch (*k) {
    case KnownName::CallId: case KnownName::Contact: case KnownName::ContentLength: case KnownName::ContentType:
    case KnownName::CSeq: case KnownName::From: case KnownName::MaxForwards: case KnownName::RecordRoute:
    case KnownName::Route: case KnownName::To: case KnownName::Via:
      return true;
    default:
      return false;
  }
}

Result<void, BuildError> apply_header_fields(std::span<const TemplateField> fields, std::vector<HeaderEntry>& entries,
                                             bool own_supported, std::span<const HeaderName> leave_out) {
  std::vector<HeaderEntry> added;
  added.reserve(fields.size());
  for (const TemplateField& f : fields) {
    auto name = HeaderName::lookup(f.name);
    if (!name) return make_unexpected(BuildError::illegal_value("a header field name is a token"));
    if (is_owned_name(*name)) return make_unexpected(BuildError::owned_field(std::string(name->text())));
    if (own_supported && *name == KnownName::Supported) continue;
    bool dropped = false;
    for (const HeaderName& l : leave_out)
      if (l == *name) dropped = true;
    if (dropped) continue;
    added.push_back(HeaderEntry::borrowed(name->to_owned(), f.value));
  }
  for (auto& e : added) entries.push_back(std::move(e));
  return {};
}

}  // namespace tovrek::core
