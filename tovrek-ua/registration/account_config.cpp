// The builders of an account's configuration and the Contact values that
// name its binding.
#include <algorithm>

#include "tovrek-ua/error.hpp"
#include "tovrek-ua/registration/register_request.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua {

AccountConfig AccountConfig::set_realms(const std::vector<std::string>& list) && {
  realms.clear();
  // Each realm is held as a shared immutable string, so copies of the configuration share the
  // text.
  for (const std::string& realm : list) realms.push_back(std::make_shared<const std::string>(realm));
  return std::move(*this);
}

AccountConfig AccountConfig::set_display_name(std::string name) && {
  display_name = std::move(name);
  return std::move(*this);
}

AccountConfig AccountConfig::set_credentials(core::Credentials value) && {
  credentials = std::make_shared<const core::Credentials>(std::move(value));
  return std::move(*this);
}

AccountConfig AccountConfig::set_instance_id(std::string urn) && {
  // Enclosing angle brackets come off because contact_value writes its own pair; a bracketed value
  // of 12 characters keeps the inner 10. The size test keeps a lone bracket from matching as both
  // ends.
  if (urn.size() >= 2 && urn.front() == '<' && urn.back() == '>') urn = urn.substr(1, urn.size() - 2);
  instance_id = std::move(urn);
  return std::move(*this);
}

AccountConfig AccountConfig::set_quality_report_uri(core::Uri uri) && {
  quality_report_uri = std::move(uri);
  return std::move(*this);
}

AccountConfig AccountConfig::set_push(PushConfig value) && {
  push = std::move(value);
  return std::move(*this);
}

AccountConfig AccountConfig::add_trusted_peer(IpAddress address) && {
  if (std::find(trusted_peers.begin(), trusted_peers.end(), address) == trusted_peers.end())
    trusted_peers.push_back(address);
  return std::move(*this);
}

AccountConfig AccountConfig::set_signing(StirSigning value) && {
  signing = std::move(value);
  return std::move(*this);
}

AccountConfig AccountConfig::set_server_uri(core::Uri uri) && {
  server_uri = std::move(uri);
  // A destination settled for the previous URI must not outlive it, or requests would keep going
  // to the old address.
  destination.reset();
  return std::move(*this);
}

Result<AccountConfig, Error> AccountConfig::set_keepalive(Duration interval) && {
  // Both bounds are accepted: 1 s and 120 s pass, 0 s and 121 s are refused before keepalive is
  // touched.
  if (interval < Duration::from_secs(1) || interval > Duration::from_secs(120))
    return make_unexpected(Error(error::InvalidKeepalive{interval}));
  keepalive = interval;
  return std::move(*this);
}

std::string AccountConfig::binding_contact() const {
  if (!push) return push_contact_params(contact, nullptr, false);
  // Passing removal as true leaves pn-prid out, so a changed prid does not change the value that
  // names the binding.
  return push_contact_params(contact, &*push, true);
}

// The id is written inside a quoted string and angle brackets, so the characters that would close
// either are refused along with control characters. An empty id passes.
bool instance_id_writable(std::string_view urn) {
  for (char ch : urn) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace tovrek::ua
