#include "tovrek-nat/ice/lite.hpp"

#include <algorithm>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/stun/message.hpp"

namespace tovrek::nat {

LiteReply IceLite::serve_check(uint16_t component, const SocketAddress& local, const SocketAddress& source,
                               ByteSpan datagram) {
  auto parsed = StunMessage::parse_whole(datagram);
  if (!parsed) return {};
  const StunMessage& request = *parsed;

  BindingAuth auth = authenticate_binding_request(request, credentials_.ufrag, credentials_.pwd.span());
  bool under_previous = false;
  switch (auth.kind) {
    case BindingAuth::Kind::Ignore:
      return {};
    case BindingAuth::Kind::Reply: {
      if (previous_credentials_) {
        BindingAuth again =
            authenticate_binding_request(request, previous_credentials_->ufrag, previous_credentials_->pwd.span());
        if (again.kind == BindingAuth::Kind::Authenticated) {
          auth = std::move(again);
          under_previous = true;
          break;
        }
      }
      return {LiteReply::Kind::Rejected, std::move(auth.reply)};
    }
    case BindingAuth::Kind::Authenticated:
      break;
  }
  // Copied: a nomination below may drop the previous credentials.
  SecretBytes key = under_previous ? previous_credentials_->pwd : credentials_.pwd;

  if (check_role_conflict(role_, tie_breaker_, request, true)) {
    auto answer = build_binding_error(request, 487, "role conflict", key.span(), auth.sha256);
    if (!answer) return {};
    return {LiteReply::Kind::Answered, std::move(*answer)};
  }

  if (!under_previous && request.has_use_candidate() && role_ == IceRole::Controlled) {
    LiteNomination record{component, local, source};
    auto it = std::find_if(nominated_.begin(), nominated_.end(),
                           [&](const LiteNomination& n) { return n.component == component; });
    if (it != nominated_.end()) {
      *it = record;
    } else {
      nominated_.push_back(record);
    }
    previous_credentials_.reset();
  }

  auto answer = build_binding_success(request, source, key.span(), auth.sha256);
  if (!answer) return {};
  return {LiteReply::Kind::Answered, std::move(*answer)};
}

std::optional<LiteNomination> IceLite::component(uint16_t component) const {
  for (const LiteNomination& n : nominated_)
    if (n.component == component) return n;
  return std::nullopt;
}

void IceLite::set_credentials(IceCredentials credentials) {
  previous_credentials_ = std::move(credentials_);
  credentials_ = std::move(credentials);
}

}  // namespace tovrek::nat
