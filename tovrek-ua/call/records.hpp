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
#include "tovrek-ua/ids.hpp"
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
  // A reliable provisional this end sent that waits for its PRACK, and
  // whether it carried this end's description.
  struct UnackedProvisional {
    core::ProvisionalId provisional;
    bool carried_sdp = false;
  };
  // A BYE held back until the ACK, with its fields and Reasons.
  struct ByeOnAck {
    HeaderList fields;
    std::vector<Reason> reasons;
  };

  // Where the call stands and whose it is.
  CallState state = CallState::Calling;  // where the lifecycle has it
  bool state_flag = false;               // kept beside the state by the lifecycle
  AccountId account = 0;                 // the account it was placed from or addressed to
  bool placed = false;                   // this end sent the INVITE
  // A received call addressed to no account of this end: `account` names
  // none.
  bool accountless = false;

  // How the call is addressed: the names, hop and fields its requests use,
  // fixed when it is placed or received, and where a placed call's INVITE
  // goes next.
  struct Addressing {
    SharedText call_id;                         // the Call-ID this end chose for it
    std::string local_address;                  // the From value of its INVITE
    std::string local_contact;                  // the Contact without GRUU, when the account is gone
    std::string contact_params;                 // after every Contact the call sends
    CallRoute route;                            // the hop its requests take
    bool hide_identity = false;                 // the temporary GRUU in the Contact
    std::optional<SocketAddress> peer_address;  // where a received INVITE came from, or a placed one went
    std::optional<CallRequest> request;         // what the host asked for when it placed the call
    std::optional<core::Uri> target;            // where the INVITE goes when not the request's target
    bool keep_all_forks = false;                // every fork's answer is kept, not just the first
    SharedText recording_metadata;              // carried beside the SDP of its INVITE and re-offers
    HeaderList app_headers;                     // the host's fields for the requests the call sends later
    // Redirect targets: those tried, the first target included, and those
    // still to try, in order.
    std::vector<core::Uri> redirect_tried;
    std::vector<core::Uri> redirect_pending;
  } addressing;

  // Who the call says it is from, and what checking it found.
  struct Verification {
    std::optional<IdentityHeader> identity_header;  // the Identity this end's INVITE carries
    std::shared_ptr<const CallIdentity> identity;   // a received call's caller, with the verdict once known
  } verification;

  // The dialog and the transactions that make and end it.
  struct Signalling {
    std::optional<core::DialogHandle> dialog;           // once the call has one
    uint32_t cseq = 0;                                  // of this end's latest INVITE, raised as it is resent
    std::optional<core::InviteClientHandle> invite_client_transaction;  // a placed call's INVITE
    // A received call's INVITE while it awaits its final response.
    std::optional<core::InviteServerHandle> invite_transaction;
    // A received call: its INVITE, as it came in.
    std::optional<core::RawMessage> invite;
    // A received call once answered: the 200 waits on this transaction for
    // its ACK.
    std::optional<core::InviteServerHandle> last_invite_2xx;
    bool ack_received = false;      // that ACK came
    bool acknowledged = false;      // this end has ACKed the 2xx of its INVITE
    bool cancel_requested = false;  // hung up before the final response: CANCEL sent
    bool allows_update = false;     // the far end listed UPDATE in Allow
    // A reliable provisional whose offer waits for the host's answer, which
    // its PRACK then carries.
    std::optional<core::ProvisionalId> pending_prack;
    // A reliable provisional this end sent that waits for its PRACK, and the
    // host's answer held back until then.
    std::optional<UnackedProvisional> unacked_provisional;
    std::optional<core::SharedBytes> deferred_answer;
  } signalling;

  // The two descriptions and the offer/answer exchange in progress.
  struct OfferAnswer {
    std::vector<core::sdp::Direction> initial_directions;     // of the first local description
    std::optional<core::sdp::SessionDescription> local_sdp;   // this end's latest description
    std::optional<core::sdp::SessionDescription> remote_sdp;  // the far end's latest description
    std::optional<core::SharedBytes> local_description;       // `local_sdp` as written
    uint64_t sdp_version = 0;                                 // the highest origin version this end used
    bool held = false;                                        // this end's hold
    bool remote_held = false;                                 // the far end's hold
    // The three marks of an exchange in progress.
    bool offer_sent = false;
    bool offer_received = false;
    bool answer_pending = false;
    // This end's 200 carried the offer: the ACK brings the answer.
    bool answer_in_ack = false;
    std::optional<PendingSessionChange> pending_change;            // what this end's pending offer changes
    std::optional<core::sdp::SessionDescription> pending_offer;    // that offer, not yet answered
    std::optional<core::TransactionId> pending_offer_transaction;  // the request that carries it
    std::optional<HeldOffer> held_offer;                           // a far-end offer waiting for the host
  } offer_answer;

  // The session timer: its state, what this end asked for and how it
  // refreshes.
  struct Refresh {
    std::optional<SessionTimer> session_timer;               // once negotiated
    std::optional<Duration> requested_interval;              // the Session-Expires this end asked for
    RefreshMethod refresh_method = RefreshMethod::Reinvite;  // what a refresh sends
  } refresh;

  // The calls this one is tied to, and the conference it may be part of.
  struct Links {
    // The call an accepted Replaces names; answering this one ends it.
    std::optional<CallHandle> replaces;
    // A fork sibling: the call it was copied from. Siblings share their
    // INVITE, which groups them.
    std::optional<CallHandle> parent_call;
    std::optional<CallHandle> consultation;  // the call this one consults on: Consulting while set
    // The far end's Contact URI when it carried isfocus.
    std::optional<core::Uri> focus_uri;
  } links;

  // How the call ends.
  struct Ending {
    // Hung up after the 200 went out but before its ACK: the BYE waits for
    // the ACK (no final response can follow a 2xx).
    std::optional<ByeOnAck> bye_on_ack;
    // The BYE this end sent. The endpoint ends the dialog as the BYE leaves;
    // the call ends only once the BYE is answered, fails or times out.
    std::optional<core::TransactionId> bye;
    // The Reasons of the far end's BYE or CANCEL, and that request.
    std::vector<Reason> causes;
    std::optional<core::RawMessage> ending_request;
  } ending;

  // Keeps the description, raises `sdp_version` to its origin version and
  // notes the first description's directions once.
  void set_local_sdp(core::sdp::SessionDescription sdp);
  // The same with the text already written from it.
  void set_local_sdp(core::sdp::SessionDescription sdp, core::SharedBytes written);
};

}  // namespace tovrek::ua
