#pragma once
// A call as the agent's tables hold it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/call/identity.hpp"
#include "tovrek-ua/call/reason.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/call/session_change.hpp"
#include "tovrek-ua/call/state.hpp"
#include "tovrek-ua/timers/session_timer.hpp"

namespace tovrek::ua {

enum class RefreshMethod : uint8_t { Update, Reinvite };

// A far-end offer kept for the host's answer, with the server transaction
// to answer on; `provisional` when it came in the PRACK of that reliable
// provisional.
struct HeldOffer {
  core::sdp::SessionDescription offer;
  std::optional<core::ProvisionalId> provisional;
  core::TransactionId transaction;
};

struct CallRecord {
  CallState state = CallState::Calling;
  bool state_flag = false;  // kept beside the state by the lifecycle
  AccountId account = 0;
  bool placed = false;  // this end sent the INVITE
  // How a placed call is addressed, fixed when it is placed.
  SharedText call_id;
  std::string local_address;   // the From value of its INVITE
  std::string local_contact;   // the Contact without GRUU, when the account is gone
  std::string contact_params;  // after every Contact the call sends
  CallRoute route;
  bool hide_identity = false;  // the temporary GRUU in the Contact
  std::optional<SocketAddress> peer_address;
  std::optional<CallRequest> request;
  std::optional<core::Uri> target;  // where the INVITE goes when not the request's target
  bool keep_all_forks = false;
  std::optional<IdentityHeader> identity_header;
  SharedText recording_metadata;
  std::optional<core::InviteClientHandle> invite_client_transaction;
  // A received call's INVITE while it awaits its final response.
  std::optional<core::InviteServerHandle> invite_transaction;
  // Redirect targets of a placed call: those tried, the first target
  // included, and those still to try, in order.
  std::vector<core::Uri> redirect_tried;
  std::vector<core::Uri> redirect_pending;
  // A reliable provisional whose offer waits for the host's answer, which
  // its PRACK then carries.
  std::optional<core::ProvisionalId> pending_prack;
  // A received call: its INVITE and what it said about the caller.
  std::optional<core::RawMessage> invite;
  std::shared_ptr<const CallIdentity> identity;
  // A received call addressed to no account of this end: `account` names
  // none.
  bool accountless = false;
  // The call an accepted Replaces names; answering this one ends it.
  std::optional<CallHandle> replaces;
  // A received call once answered: the 200 waits on this transaction for
  // its ACK.
  std::optional<core::InviteServerHandle> last_invite_2xx;
  bool ack_received = false;
  // This end's 200 carried the offer: the ACK brings the answer.
  bool answer_in_ack = false;
  bool allows_update = false;  // the far end listed UPDATE in Allow
  // A reliable provisional this end sent that waits for its PRACK, and the
  // host's answer held back until then.
  struct UnackedProvisional {
    core::ProvisionalId provisional;
    bool carried_sdp = false;
  };
  std::optional<UnackedProvisional> unacked_provisional;
  std::optional<core::SharedBytes> deferred_answer;
  // Hung up after the 200 went out but before its ACK: the BYE, with these
  // fields and Reasons, waits for the ACK (no final response can follow a
  // 2xx).
  struct ByeOnAck {
    HeaderList fields;
    std::vector<Reason> reasons;
  };
  std::optional<ByeOnAck> bye_on_ack;
  // The BYE this end sent. The endpoint ends the dialog as the BYE leaves;
  // the call ends only once the BYE is answered, fails or times out.
  std::optional<core::TransactionId> bye;
  // The two descriptions; `held` below is this end's hold.
  std::vector<core::sdp::Direction> initial_directions;
  std::optional<core::sdp::SessionDescription> local_sdp;
  std::optional<core::sdp::SessionDescription> remote_sdp;
  uint64_t sdp_version = 0;  // the highest origin version this end used
  bool remote_held = false;
  std::optional<core::DialogHandle> dialog;
  HeaderList app_headers;
  std::optional<SessionTimer> session_timer;
  std::optional<Duration> requested_interval;
  RefreshMethod refresh_method = RefreshMethod::Reinvite;
  // The three marks of an offer/answer exchange in progress.
  bool offer_sent = false;
  bool offer_received = false;
  bool answer_pending = false;
  std::optional<core::SharedBytes> local_description;
  uint32_t cseq = 0;
  std::optional<core::RequestTemplate> saved_invite;
  bool acknowledged = false;
  bool cancel_requested = false;
  // A fork sibling: the call it was copied from. Siblings share their
  // INVITE, which groups them.
  std::optional<CallHandle> parent_call;
  std::optional<CallHandle> consultation;
  bool held = false;
  std::optional<PendingSessionChange> pending_change;
  std::optional<core::sdp::SessionDescription> pending_offer;
  std::optional<core::TransactionId> pending_offer_transaction;
  std::optional<HeldOffer> held_offer;
  // The Reasons of the far end's BYE or CANCEL, and that request.
  std::vector<Reason> causes;
  std::optional<core::RawMessage> ending_request;
  // The far end's Contact URI when it carried isfocus.
  std::optional<core::Uri> focus_uri;

  // Keeps the description, raises `sdp_version` to its origin version and
  // notes the first description's directions once.
  void set_local_sdp(core::sdp::SessionDescription sdp);
  // The same with the text already written from it.
  void set_local_sdp(core::sdp::SessionDescription sdp, core::SharedBytes written);
};

}  // namespace tovrek::ua
