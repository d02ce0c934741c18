#pragma once
// An account and its REGISTER binding as the agent's tables hold them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/auth/digest.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/registration/state.hpp"

namespace tovrek::ua {

// Ordered header fields the application adds: canonical name, value.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a registrar said in its 2xx to REGISTER.
struct RegistrarInfo {
  std::vector<Bytes> service_route;
  std::optional<core::Uri> public_gruu;
  std::optional<core::Uri> temporary_gruu;
  std::vector<core::Uri> associated;
};

// RFC 8599 push parameters of the binding, when push is configured.
struct PushSettings {
  std::string provider;  // pn-provider
  std::string param;     // pn-param
  std::string prid;      // pn-prid
};

struct AccountRecord {
  std::optional<core::Uri> registrar;  // none: the account never registers
  std::string address_of_record;
  std::string display_name;
  HeaderList register_headers;
  std::optional<core::Uri> server_uri;
  bool server_naptr = false;
  std::optional<SocketAddress> destination;
  bool destination_located = false;
  core::TransportId transport = 0;
  std::optional<core::Transport> stream_protocol;
  std::string contact;
  std::shared_ptr<const core::Credentials> credentials;
  std::vector<std::string> realms;          // configured, one per line
  std::vector<std::string> learned_realms;  // starts empty
  std::optional<std::string> websocket_host;
  std::optional<std::string> websocket_resource;
  std::optional<Duration> keepalive_ms;
  std::optional<PushSettings> push;
  std::optional<Duration> session_interval;
  bool has_gruu = false;
};

// A failure waiting to be reported once the usage decides: the status and
// the 401 or 407 behind it.
struct PendingFailure {
  core::StatusCode status;
  std::optional<core::RawMessage> response;
};

struct RegistrationRecord {
  std::string call_id;
  uint32_t cseq = 0;
  std::optional<core::TransactionId> in_flight;
  std::optional<Instant> timer;  // refresh, retry or the end of a connection wait
  std::optional<PendingFailure> pending_failure;
  bool removing = false;
  uint8_t state = static_cast<uint8_t>(RegistrationState::Idle);
  uint32_t requested_expiry = 0;  // seconds
  std::optional<core::TransactionId> held_retry;
  bool refresh_owed = false;  // a binding refresh that could not be sent yet
  std::optional<RegistrarInfo> registrar_said;
  std::vector<std::string> stale_contacts;
};

}  // namespace tovrek::ua
