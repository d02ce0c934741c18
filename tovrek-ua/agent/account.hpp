#pragma once
// An account's settings as the agent's account table holds them, and the
// value types the host and the usages share with it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/auth/digest.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-identity/keys/signing_key.hpp"
#include "tovrek-identity/passport/claims.hpp"
#include "tovrek-ua/call/identity.hpp"

namespace tovrek::ua {

// Ordered header fields the application adds: canonical name, value.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using SharedText = std::shared_ptr<const std::string>;

// What a registrar said in its 2xx to REGISTER.
struct RegistrarInfo {
  std::vector<Bytes> service_route;  // at most 8 entries, each as unfolded text
  std::optional<core::Uri> public_gruu;
  std::optional<core::Uri> temporary_gruu;
  std::vector<core::Uri> associated;  // at most 32
};

// What the registrar's 2xx said about push.
struct PushEcho {
  bool accepted = false;               // Feature-Caps named our provider
  std::optional<Duration> refresh_lead;  // its +sip.pnsreg
};

// RFC 8599 push settings of the binding.
struct PushConfig {
  std::string provider;  // pn-provider
  std::string prid;      // pn-prid, the device token
  std::optional<std::string> param;  // pn-param
  bool wakes_itself = false;         // declared with +sip.pnsreg

  PushConfig(std::string provider, std::string prid) : provider(std::move(provider)), prid(std::move(prid)) {}
  PushConfig with_param(std::string value) && {
    param = std::move(value);
    return std::move(*this);
  }
};

// How an account signs its calls.
struct StirSigning {
  std::string orig;  // the canonical number signed as
  std::shared_ptr<const identity::SigningKey> signer;
  std::optional<std::array<uint8_t, 16>> origid;  // drawn when the account is added without one
  identity::Attestation attestation = identity::Attestation::A;

  StirSigning(std::shared_ptr<const identity::SigningKey> signer, std::string orig)
      : orig(std::move(orig)), signer(std::move(signer)) {}
};

struct Error;
enum class WebSocketConfigError : uint8_t;

// An account's settings, stored as they are in the agent's account table.
// Each builder replaces one field and hands the value back.
struct AccountConfig {
  core::Uri aor;      // From and To of REGISTER
  core::Uri contact;  // as it goes in Contact; moved by the NAT-mapping path
  std::optional<core::Uri> registrar;  // none: the account never registers
  // Where the account's requests go; none while `server_uri` is still to
  // be located.
  std::optional<SocketAddress> destination;
  std::optional<core::Uri> server_uri;
  bool server_naptr = false;
  core::TransportId transport = kUnsetTransport;
  std::optional<core::Transport> stream_protocol;
  std::optional<std::string> websocket_host;
  std::optional<std::string> websocket_resource;
  std::optional<std::string> display_name;
  std::shared_ptr<const core::Credentials> credentials;
  std::vector<SharedText> realms;          // configured
  std::vector<SharedText> learned_realms;  // added from the server's challenges
  std::optional<std::string> instance_id;  // without its angle brackets
  Duration expires = Duration::from_secs(3600);
  HeaderList headers;  // added to every REGISTER, in order
  std::optional<PushConfig> push;
  std::optional<core::Uri> quality_report_uri;
  std::optional<Duration> session_interval = Duration::from_secs(1800);
  Privacy privacy;
  std::vector<std::string> message_types;
  std::vector<IpAddress> trusted_peers;
  std::optional<StirSigning> signing;
  uint8_t stir_verification = 1;
  std::optional<Duration> keepalive;
  std::optional<std::array<uint8_t, 32>> tls_pin_sha256;

  static constexpr core::TransportId kUnsetTransport = 0xFFFFFFFF;

  AccountConfig(core::Uri aor, core::Uri contact) : aor(std::move(aor)), contact(std::move(contact)) {}

  AccountConfig set_realms(const std::vector<std::string>& list) &&;
  AccountConfig set_display_name(std::string name) &&;
  AccountConfig set_credentials(core::Credentials value) &&;
  // One enclosing pair of angle brackets is taken off.
  AccountConfig set_instance_id(std::string urn) &&;
  AccountConfig set_quality_report_uri(core::Uri uri) &&;
  AccountConfig set_push(PushConfig value) &&;
  // Kept once: an equal address (same family, same bytes) is not added again.
  AccountConfig add_trusted_peer(IpAddress address) &&;
  AccountConfig set_signing(StirSigning value) &&;
  // The server becomes a name to locate; no address is known until then.
  AccountConfig set_server_uri(core::Uri uri) &&;
  // 1 s to 120 s; anything else fails with InvalidKeepalive.
  Result<AccountConfig, Error> set_keepalive(Duration interval) &&;
  // The handshake's Host and resource, each checked; absent stays absent.
  Result<AccountConfig, WebSocketConfigError> set_websocket(std::optional<std::string_view> host,
                                                            std::optional<std::string_view> resource) &&;

  // The Contact naming this binding whatever the device token: the contact
  // URI in angle brackets with the push parameters but pn-prid.
  std::string binding_contact() const;
};

// An instance id that Contact cannot carry: a double quote, an angle
// bracket or a control byte would end the quoted +sip.instance value.
bool instance_id_writable(std::string_view urn);

// Where a request goes, as the GRUU test compares it.
struct RequestDestination {
  core::TransportId transport = 0;
  SocketAddress address;
};

}  // namespace tovrek::ua
