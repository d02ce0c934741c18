#pragma once
// The fields every SUBSCRIBE of a subscription carries, in or out of its
// dialog, and the Privacy test that picks the temporary GRUU.
#include <cstdint>

#include "tovrek-core/message/templates.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/subscription/subscription_types.hpp"

namespace tovrek::ua {

// Whether a Privacy field of the list asks for anything but "none".
bool privacy_from_headers(const HeaderList& headers);

// Event, Expires, Supported gruu (with an instance URN), Accept when given,
// then the request's own fields whose names are tokens.
template <class Template>
void add_subscribe_fields(Template& t, const SubscribeRequest& request, const AccountConfig& account,
                          uint64_t expiry_secs) {
  t.header(core::KnownName::Event, as_text(ByteSpan(request.package)));
  t.header(core::KnownName::Expires, std::to_string(expiry_secs));
  if (account.instance_id) t.header(core::KnownName::Supported, "gruu");
  if (request.accept) t.header(core::KnownName::Accept, as_text(ByteSpan(*request.accept)));
  for (const auto& [name, value] : request.headers)
    if (auto known = core::HeaderName::lookup(name)) t.header(*known, value);
}

}  // namespace tovrek::ua
