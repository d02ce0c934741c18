#pragma once
// The host's commands on calls and what it reads of them, as a view the
// agent hands out for one command: agent.call_commands().hangup(call, now).
// The view borrows the call usage and its context and is never kept. Each
// command that sends pumps once before it returns, as it did when reached
// through the agent.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/call/identity.hpp"
#include "tovrek-ua/call/reason.hpp"
#include "tovrek-ua/call/state.hpp"

namespace tovrek::ua {

class CallUsage;
struct CallRequest;
struct RecordingMetadata;
struct RedirectTargets;

class CallCommands : public CommandView<CallUsage> {
 public:
  using CommandView::CommandView;

  // --- Placing ---------------------------------------------------------------
  // Checks the request, files the call in Calling and sends its INVITE; a
  // refusal leaves no call.
  Result<CallHandle, Error> send_invite(AccountId account, CallRequest request, Instant now);

  // --- Answering and refusing a received call --------------------------------
  // A 180, or a 183 with the description; reliably when the INVITE asked
  // for 100rel. With a description the media side built, its text is
  // written here once and never read back (also for answer).
  Result<void, Error> ring(CallHandle call, std::optional<core::SharedBytes> sdp, Instant now);
  Result<void, Error> ring(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now);
  // The 200 with the session timer's fields; held back while a reliable
  // provisional with a description waits for its PRACK.
  Result<void, Error> answer(CallHandle call, std::optional<core::SharedBytes> sdp, Instant now);
  Result<void, Error> answer(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now);
  // A final response to a received call not yet answered; a status below
  // 300 is refused and nothing is sent. `why` gives a Warning saying why
  // the offer cannot be served.
  Result<void, Error> reject(CallHandle call, core::StatusCode status, Instant now,
                             std::optional<std::string_view> why = std::nullopt);
  Result<void, Error> respond_invite(CallHandle call, core::StatusCode status, const HeaderList& fields, Instant now);
  // A 3xx naming the targets, with a Diversion when a reason is given; the
  // call then ends.
  Result<void, Error> redirect(CallHandle call, RedirectTargets targets, Instant now);

  // --- Ending ----------------------------------------------------------------
  // BYE once confirmed, CANCEL while a placed call is unanswered, 486 for
  // a received one; with the Reasons joined into one field.
  Result<void, Error> hangup(CallHandle call, Instant now);
  Result<void, Error> hangup_for(CallHandle call, const std::vector<Reason>& reasons, Instant now);

  // --- A running call's session ---------------------------------------------
  // Deferred while an exchange is open; nothing sent for the state in force.
  Result<void, Error> hold(CallHandle call, Instant now);
  Result<void, Error> resume(CallHandle call, Instant now);
  // The media side's new description, at the next version with the hold
  // rule's directions.
  Result<void, Error> renegotiate_media(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now);
  // The host's answer to the far end's offer: the held one, or the one in a
  // reliable provisional (sent in its PRACK) or in the 2xx (sent in the
  // ACK); a built description is written here once.
  Result<void, Error> accept_session_change(CallHandle call, core::SharedBytes answer, Instant now);
  Result<void, Error> accept_session_change(CallHandle call, const core::sdp::SessionDescription& answer,
                                            Instant now);
  // Refuses the held offer; 488 carries the Warning, saying `why` when
  // the offer was read and cannot be served.
  Result<void, Error> reject_session_change(CallHandle call, core::StatusCode status, Instant now,
                                            std::optional<std::string_view> why = std::nullopt);
  // A recording session's new metadata document, kept on the call even when
  // the offer carrying it has to wait, and its new SDP (as text, or as the
  // description the media side built).
  Result<void, Error> reinvite_for_recording(CallHandle call, const RecordingMetadata& metadata, Instant now);
  Result<void, Error> reoffer_recording(CallHandle call, std::string_view sdp, Instant now);
  Result<void, Error> reoffer_recording(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now);

  // --- Digits, header fields, conference focus -------------------------------
  // Keys sent one INFO at a time, each after the previous one's 2xx; a
  // duration of 0 is 100 ms. A refusal queues none of the keys.
  Result<void, Error> send_dtmf(CallHandle call, std::string_view keys, bool plain, uint32_t duration_ms,
                                Instant now);
  // Replaces the call's whole list after checking every field; on a refusal
  // the call keeps its old list.
  Result<void, Error> set_call_headers(CallHandle call,
                                       std::span<const std::pair<core::HeaderName, std::string>> fields);
  // Marks (or unmarks) this end as a focus on the call's later Contacts.
  Result<void, Error> set_focus(CallHandle call, bool on);
  // A subscription to the conference of the focus the far end named.
  Result<SubscriptionHandle, Error> subscribe_conference(CallHandle call, Instant now);

  // --- What the host reads of a call ----------------------------------------
  // A missing call gives the fixed answer in brackets.
  uint8_t call_state(CallHandle call) const;  // (255)
  // Every call, in ascending order.
  std::vector<CallHandle> call_ids() const;
  std::optional<core::DialogHandle> call_dialog(CallHandle call) const;
  uint8_t call_is_incoming(CallHandle call) const;  // 0 placed, 1 received (2)
  std::optional<CallIdentity> call_identity(CallHandle call) const;
  // Both descriptions are known: the first offer/answer exchange is done.
  bool call_has_both_sdp(CallHandle call) const;
  std::optional<Hold> call_hold_state(CallHandle call) const;
  // The far end's Contact URI when it said it is a focus.
  std::optional<core::Uri> call_conference_uri(CallHandle call) const;
  // Whether the call could take a change of session now.
  Result<void, Error> check_session_change(CallHandle call) const;
  // What the media side reads while it writes a call's answer or recording.
  // A far end's offer waits for this end's answer in a PRACK (false).
  bool call_has_remote_offer(CallHandle call) const;
  // The received INVITE names 100rel in Require or Supported (false).
  bool call_requires_header(CallHandle call) const;

 private:
  // Ring and answer with the host's text, or with `built` and the text
  // written from it.
  Result<void, Error> ring_with(CallHandle call, std::optional<core::SharedBytes> sdp,
                                const core::sdp::SessionDescription* built, Instant now);
  Result<void, Error> answer_with(CallHandle call, std::optional<core::SharedBytes> sdp,
                                  const core::sdp::SessionDescription* built, Instant now);
};

}  // namespace tovrek::ua
