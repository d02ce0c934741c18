#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/websocket/handshake.hpp"

namespace tovrek::ua {

Result<AccountConfig, WebSocketConfigError> AccountConfig::set_websocket(std::optional<std::string_view> host,
                                                                         std::optional<std::string_view> resource) && {
  // An absent value is checked as the default it will stand for.
  if (auto checked = WebSocketConfig::create(host.value_or("server"), resource.value_or("/ws")); !checked)
    return make_unexpected(checked.error());
  websocket_host = host ? std::optional<std::string>(*host) : std::nullopt;
  websocket_resource = resource ? std::optional<std::string>(*resource) : std::nullopt;
  return std::move(*this);
}

}  // namespace tovrek::ua
