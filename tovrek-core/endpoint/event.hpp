#pragma once
// What the endpoint reports to its owner. The endpoint never calls out: each
// operation leaves its effects as events in a first-in first-out queue that
// the user agent drains (see Endpoint::poll_event). The kinds are numbered in
// the order of the variant (`EndpointEvent::kind`).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/auth/digest.hpp"
#include "tovrek-core/endpoint/auth_challenges.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::core {

// Why a request ended without a final response (or with a refusal).
enum class RequestFailure : uint8_t { Timeout, TransportFailed, Refused };
// Why a transaction left its table.
enum class TransactionEnd : uint8_t { Completed, TimedOut, TransportFailed };
// Why a dialog ended.
enum class DialogEnd : uint8_t { LocalBye, RemoteBye, Refused, Abandoned, Failed, Gone, Closed };

std::string to_string(RequestFailure reason);
std::string to_string(TransactionEnd reason);
std::string to_string(DialogEnd reason);

namespace endpoint_event {

// A 100 to 199 not taken as reliable, to an INVITE placed outside a dialog;
// `dialog` when it created or matched an early dialog.
struct Provisional {
  InviteClientHandle invite;
  std::optional<DialogHandle> dialog;
  StatusCode status;
  RawMessage response;
};
// A reliable provisional response (RFC 3262) to a placed INVITE.
struct ReliableProvisional {
  InviteClientHandle invite;
  DialogHandle dialog;
  ProvisionalId provisional;
  StatusCode status;
  RawMessage response;
};
// A 2xx to a placed INVITE; the dialog is confirmed.
struct Established {
  InviteClientHandle invite;
  DialogHandle dialog;
  StatusCode status;
  RawMessage response;
};
// A placed INVITE ended without a 2xx: a final 300-699 (status and response,
// Refused), a time-out or a transport failure (neither).
struct Failed {
  InviteClientHandle invite;
  std::optional<StatusCode> status;
  RequestFailure reason = RequestFailure::Refused;
  std::optional<RawMessage> response;
};
// A 101 to 199 to a re-INVITE this end sent; `provisional` when reliable.
struct ReinviteProgress {
  InviteClientHandle invite;
  DialogHandle dialog;
  StatusCode status;
  std::optional<ProvisionalId> provisional;
  RawMessage response;
};
// The first 2xx to a re-INVITE.
struct ReinviteAnswered {
  InviteClientHandle invite;
  DialogHandle dialog;
  StatusCode status;
  RawMessage response;
};
// A re-INVITE ended without a 2xx (a 491 is ReinviteGlare instead).
struct ReinviteFailed {
  InviteClientHandle invite;
  DialogHandle dialog;
  std::optional<StatusCode> status;
  RequestFailure reason = RequestFailure::Refused;
  std::optional<RawMessage> response;
};
// A 491 to a re-INVITE; `retry_in` is the random wait before trying again
// (RFC 3261 section 14.1).
struct ReinviteGlare {
  InviteClientHandle invite;
  DialogHandle dialog;
  Duration retry_in;
  RawMessage response;
};
// A CANCEL left for a placed INVITE.
struct CancelSent {
  InviteClientHandle invite;
  NonInviteClientHandle cancel;
};
// A placed INVITE this end asked to cancel got its 487.
struct Cancelled {
  InviteClientHandle invite;
};
// A placed INVITE this end asked to cancel got a 2xx all the same; comes just
// before that 2xx's Established.
struct CancelLostRace {
  InviteClientHandle invite;
  DialogHandle dialog;
};
// An INVITE outside any dialog.
struct IncomingInvite {
  InviteServerHandle transaction;
  RawMessage request;
};
// An INVITE inside a dialog.
struct IncomingReinvite {
  InviteServerHandle transaction;
  DialogHandle dialog;
  RawMessage request;
};
// A CANCEL matched an INVITE this end had not answered finally.
struct IncomingCancel {
  InviteServerHandle invite;
  RawMessage request;
};
// The ACK for this end's 2xx in a dialog.
struct IncomingAck {
  DialogHandle dialog;
  RawMessage request;
};
// A PRACK that matched a reliable provisional response.
struct IncomingPrack {
  NonInviteServerHandle transaction;
  ProvisionalId provisional;
  RawMessage request;
};
// A BYE in a dialog.
struct IncomingBye {
  NonInviteServerHandle transaction;
  DialogHandle dialog;
  RawMessage request;
};
// Any other non-INVITE request in a dialog.
struct IncomingInDialog {
  NonInviteServerHandle transaction;
  DialogHandle dialog;
  RawMessage request;
};
// A digest challenge (401, or 407 with `proxy`) that needs credentials.
struct Challenged {
  TransactionId transaction;
  std::string realm;
  bool proxy = false;
  DigestAlgorithm algorithm = DigestAlgorithm::Md5;
  bool stale = false;
};
// A bearer challenge that needs an access token.
struct TokenChallenged {
  TransactionId transaction;
  BearerChallenge challenge;
};
// A dialog ended.
struct DialogTerminated {
  DialogHandle dialog;
  DialogEnd reason = DialogEnd::Closed;
};
// A response to a non-INVITE request this end sent.
struct Response {
  NonInviteClientHandle transaction;
  StatusCode status;
  RawMessage response;
};
// A non-INVITE request ended without a final response.
struct RequestFailed {
  NonInviteClientHandle transaction;
  RequestFailure reason = RequestFailure::Timeout;
};
// A non-INVITE request outside any dialog.
struct IncomingOutOfDialog {
  NonInviteServerHandle transaction;
  RawMessage request;
};
// A transaction left its table.
struct TransactionTerminated {
  TransactionId transaction;
  TransactionEnd reason = TransactionEnd::Completed;
};
// The next-hop URI of a dialog no longer matches its destination: the host
// is asked to resolve it (RFC 3263).
struct ResolveNeeded {
  DialogHandle dialog;
  Host host;
  std::optional<uint16_t> port;
  std::optional<Transport> protocol;
};
// A stream transport stopped answering its keep-alives.
struct FlowFailed {
  TransportId transport = 0;
};
// A request was answered statelessly at a limit; `refused` is the running count.
struct Overloaded {
  uint64_t refused = 0;
};
// A request exceeds the datagram limit and no stream to its destination
// exists: the host is asked to open one.
struct TransportWanted {
  Transport protocol = Transport::Tcp;
  SocketAddress destination;
  uint64_t request_bytes = 0;
  uint32_t limit_bytes = 0;
};

}  // namespace endpoint_event

struct EndpointEvent {
  using Value = std::variant<
      endpoint_event::Provisional, endpoint_event::ReliableProvisional, endpoint_event::Established,
      endpoint_event::Failed, endpoint_event::ReinviteProgress, endpoint_event::ReinviteAnswered,
      endpoint_event::ReinviteFailed, endpoint_event::ReinviteGlare, endpoint_event::CancelSent,
      endpoint_event::Cancelled, endpoint_event::CancelLostRace, endpoint_event::IncomingInvite,
      endpoint_event::IncomingReinvite, endpoint_event::IncomingCancel, endpoint_event::IncomingAck,
      endpoint_event::IncomingPrack, endpoint_event::IncomingBye, endpoint_event::IncomingInDialog,
      endpoint_event::Challenged, endpoint_event::TokenChallenged, endpoint_event::DialogTerminated,
      endpoint_event::Response, endpoint_event::RequestFailed, endpoint_event::IncomingOutOfDialog,
      endpoint_event::TransactionTerminated, endpoint_event::ResolveNeeded, endpoint_event::FlowFailed,
      endpoint_event::Overloaded, endpoint_event::TransportWanted>;

  Value value;

  template <class T>
  EndpointEvent(T event) : value(std::move(event)) {}  // NOLINT: every kind converts

  // 0 (Provisional) to 28 (TransportWanted).
  size_t kind() const { return value.index(); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

static_assert(std::variant_size_v<EndpointEvent::Value> == 29);

// The kind's name: "Provisional" ... "TransportWanted".
std::string_view kind_name(const EndpointEvent& event);
// The text form: the kind's name and its fields by name, in order, e.g.
// "Cancelled { invite: INVITE client#3.1 }" (see event_text.hpp). Messages
// show only their shape.
std::string to_string(const EndpointEvent& event);

}  // namespace tovrek::core
