#pragma once
// One SIP dialog (RFC 3261 section 12) as this end keeps it: its identifiers,
// sequence numbers, addresses, remote target and route set, and what moves
// them. A dialog this end placed (UAC) is made from its INVITE and the
// response that created it; one the far end created (UAS) from the request
// and the status this end answers it with. Every request this end sends in
// the dialog takes its Request-URI, Route, From, To, Call-ID and CSeq from
// here (`next_request`, `ack_for`).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-core/endpoint/dialog_error.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/message/assemble.hpp"
#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::core {

enum class DialogState : uint8_t { Early = 0, Confirmed = 1, Terminated = 2 };

// "early", "confirmed", "terminated".
std::string to_string(DialogState state);

// Whether a request received in a dialog came in CSeq order.
enum class RequestOrder : uint8_t { InOrder, OutOfOrder };

// The dialog-bound parts of a request this end sends in a dialog; the request
// writer completes them with the caller's template and the next hop.
struct DialogRequestParts {
  Method method = Method::Tag::Invite;
  std::string request_uri;
  std::vector<std::string> routes;  // each "<uri>", in order
  std::string to;
  std::string from;
  std::string call_id;
  uint32_t cseq = 0;
  std::vector<ExtraField> extra;  // the ACK's copied credentials; empty otherwise
};

// The largest CSeq number this end ever sends (below 2^31, RFC 3261 section 8.1.1.5).
inline constexpr uint32_t kMaxLocalSeq = 0x7FFFFFFF;

struct Dialog {
  std::optional<uint32_t> local_seq;   // the last CSeq this end used; absent before its first request (UAS)
  std::optional<uint32_t> remote_seq;  // the last CSeq from the far end; absent before its first request (UAC)
  Uri local_uri;
  Uri remote_uri;
  Uri remote_target;  // the far end's Contact, replaced by target refreshes
  DialogId id;
  std::vector<Uri> route_set;  // in the order this end writes it in Route
  bool secure = false;         // created over TLS or WSS with a sips Request-URI
  DialogState state = DialogState::Early;
  std::optional<RawMessage> ack;  // the ACK sent for the 2xx of the creating INVITE (UAC)

  // A UAC dialog from this end's request and a 101-299 response to it:
  // Early below 200, Confirmed for a 2xx; the route set is the response's
  // Record-Route reversed.
  static Result<Dialog, DialogError> new_uac(const RawMessageView& request, const RawMessageView& response,
                                             bool secure_transport);

  // Applies a response to an INVITE of this dialog; gives the new state.
  // A 2xx refreshes the target and confirms an early dialog with the route
  // set recomputed from it; 408 and 481 end it; any other failure ends an
  // early dialog and leaves a confirmed one. A terminated dialog stays so.
  Result<DialogState, DialogError> on_response(const RawMessageView& response);

  // Applies a request received in the dialog. A CSeq below the last one is
  // out of order and changes nothing; an ACK changes nothing.
  Result<RequestOrder, DialogError> on_request(const RawMessageView& request);

  // Takes the next local CSeq (1 for the first) and gives the parts of a
  // request of that method. ACK and CANCEL are refused (they are built from
  // the request they answer). The number stays taken when a later step fails.
  Result<DialogRequestParts, DialogError> next_request(const Method& method);

  // The parts of the ACK for a 2xx to `invite`: the INVITE's CSeq number
  // and its Authorization and Proxy-Authorization fields; local_seq is left
  // alone.
  Result<DialogRequestParts, DialogError> ack_for(const RawMessageView& invite) const;

  // Request-URI and Route values by the route set (loose or strict routing,
  // RFC 3261 section 12.2.1.1).
  void route(DialogRequestParts& parts) const;
};

// A UAS dialog for a request this end answers with `status` (101-299),
// carrying `local_tag` as this end's tag; the route set is the request's
// Record-Route in the order received.
Result<Dialog, DialogError> dialog_from_request(const RawMessageView& request, std::string_view local_tag,
                                                StatusCode status, bool secure_transport);

// The text a URI is written in as a Request-URI: its parts written again.
std::string canonical_uri_text(const Uri& uri);

}  // namespace tovrek::core
