#pragma once
// The SIP endpoint: the four transaction tables, the dialogs, the bound
// transports, the identifier generators and the two queues through which
// every result leaves. It owns no socket, clock or thread and never calls its
// owner: each entry that needs the time takes `now` from the caller, and its
// effects are left as queued events (poll_event) and outbound messages
// (poll_transmit) for the user agent to drain. One thread at a time, under
// the stack mutex.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/diag/record.hpp"
#include "tovrek-core/endpoint/ack_error.hpp"
#include "tovrek-core/endpoint/auth/held_retry.hpp"
#include "tovrek-core/endpoint/auth_challenges.hpp"
#include "tovrek-core/endpoint/build.hpp"
#include "tovrek-core/endpoint/cancel_error.hpp"
#include "tovrek-core/endpoint/config.hpp"
#include "tovrek-core/transaction/deadlines.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/endpoint/dialogs.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/endpoint/failover/failover_list.hpp"
#include "tovrek-core/endpoint/held.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/endpoint/respond_error.hpp"
#include "tovrek-core/endpoint/ring.hpp"
#include "tovrek-core/endpoint/send_error.hpp"
#include "tovrek-core/endpoint/timer_notes.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/stream/framer.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transaction/indexes.hpp"
#include "tovrek-core/transaction/invite_client.hpp"
#include "tovrek-core/transaction/invite_server.hpp"
#include "tovrek-core/transaction/non_invite_client.hpp"
#include "tovrek-core/transaction/non_invite_server.hpp"
#include "tovrek-core/transaction/output.hpp"
#include "tovrek-core/transaction/table.hpp"
#include "tovrek-crypto/entropy.hpp"

namespace tovrek::core {


// One bound transport.
struct TransportRecord {
  Transport kind = Transport::Udp;
  SocketAddress local;
  std::optional<SocketAddress> remote;       // absent for an unconnected transport (UDP)
  std::optional<std::string> advertised_sent_by;  // what Via carries instead of the local address
  std::optional<StreamFramer> framer;        // TCP and TLS only
  std::optional<DeadlineKey> keepalive_wait;  // the next ping's deadline-queue entry
  std::optional<DeadlineKey> pong_wait;       // the wait for an answer to a ping
  bool pong_seen = false;
  bool paused = false;  // a message was dispatched one by one and more bytes may hold others
};

struct TransportSummary {
  Transport kind = Transport::Udp;
  SocketAddress local;
  bool operator==(const TransportSummary&) const = default;
};

// Where a received message came from: what a reply needs to find its way
// back. `local` is given for datagrams only, so an answer on a stream leaves
// from the transport's own address.
struct InboundOrigin {
  SocketAddress source;
  std::optional<SocketAddress> local;
  TransportId transport = 0;
  Transport kind = Transport::Udp;

  // The hop a reply to `message` takes: for UDP the address its top Via
  // names (received and rport taken into account), otherwise the source.
  Hop reply_hop(const RawMessageView& message) const;
};

struct EndpointCounters {
  uint64_t requests_retransmitted = 0;
  uint64_t responses_retransmitted = 0;
  uint64_t transactions_timed_out = 0;
  uint64_t requests_refused_at_limit = 0;
};

// What the user agent may read of a dialog.
struct DialogIdentity {
  std::optional<uint32_t> local_seq;
  std::optional<uint32_t> remote_seq;
  Uri remote_target;
  std::string call_id;
  std::string local_tag;
  std::vector<Uri> route_set;
  std::optional<std::string> remote_tag;
  bool secure = false;
  DialogState state = DialogState::Early;
};

class Endpoint {
 public:
  // Checks the configuration (a zero T1 or T2 first, then a present zero
  // keep-alive interval) and seeds the generators from 32 bytes of entropy.
  static Result<Endpoint, ConfigError> create(const EndpointConfig& config, ByteSpan entropy32);
  Endpoint(Endpoint&&) = default;
  Endpoint& operator=(Endpoint&&) = default;
  // Copying would duplicate the identifier sequence.
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  const EndpointConfig& config() const { return config_; }

  // --- Identifiers -------------------------------------------------------
  // 32 lowercase hexadecimal characters: half of one token-generator draw.
  std::string random_token();
  // The first four bytes of one token-generator draw, big-endian.
  uint32_t random_u32();
  // `interval` scaled by a random factor between 80 and 100 percent (keep-alive spacing).
  Duration jittered(Duration interval);
  // Makes one master-generator draw the token generator's new seed (counter
  // 0, ratchet clear) and returns it, so a recording can be handed the seed
  // of what it saw without ever seeing the stack entropy.
  SecretArray<32> reseed_tokens();

  // --- Queues --------------------------------------------------------------
  std::optional<EndpointEvent> poll_event() { return events_.pop(); }
  size_t pending_events() const { return events_.size(); }
  std::optional<OutboundMessage> poll_transmit() { return transmits_.pop(); }
  size_t pending_transmits() const { return transmits_.size(); }

  // --- Transports ----------------------------------------------------------
  std::optional<TransportSummary> transport(TransportId id) const;
  // The local address of the lowest-numbered transport.
  std::optional<SocketAddress> first_transport_address() const;
  // The lowest-numbered transport of `kind` that is unconnected or connected
  // to `destination`.
  std::optional<TransportId> transport_for(Transport kind, const SocketAddress& destination) const;
  // A transport's own keep-alive interval (absent: back to the configured
  // one). Re-arms keep-alives from `now`. A zero interval changes nothing.
  Result<void, ConfigError> set_keepalive(TransportId id, std::optional<Duration> interval, Instant now);
  // Holds back every stream keep-alive, the configured interval as well as
  // the overrides, while the host is away; letting go re-arms them from
  // `now`.
  void hold_keepalives(bool held, Instant now);

  // --- Inbound -------------------------------------------------------------
  // The single input entry: datagrams and stream bytes are framed, parsed
  // under the message limits and routed; bound, closed and failed transports
  // update the transport map. Stores `now` first.
  Result<void, InputError> receive_message(const TransportInput& input, Instant now);
  // With it on, stream bytes dispatch at most one message per receive: the
  // rest wait in the framer until stream bytes come again (none will do), so
  // the owner answers each request before the next is admitted, as it does
  // for datagrams. `stream_paused` tells whether a stream stopped so.
  void dispatch_stream_messages_one_by_one(bool on) { one_by_one_ = on; }
  bool stream_paused(TransportId id) const;
  // The sent-by text Via carries for this transport: 1 to 253 letters,
  // digits, '-' and '.'; false (and no change) otherwise or when unbound.
  bool set_transport_host(TransportId id, std::string_view text);
  // On starts an empty capture of framed stream messages unless one runs;
  // off discards it with what it holds.
  void capture_stream_messages(bool on) { set_trace_capture(on); }
  // The captured messages, oldest first; the capture stays on, empty.
  std::vector<CapturedMessage> take_stream_messages();

  // --- ACK of 2xx responses ----------------------------------------------
  // The ACK for the 2xx that confirmed a dialog this end's INVITE created
  // (after Established); `body` goes out as application/sdp. Kept for resending.
  Result<void, AckError> acknowledge(DialogHandle dialog, SharedBytes body, Instant now);
  // The ACK for the 2xx to a re-INVITE (after ReinviteAnswered).
  Result<void, AckError> acknowledge_invite(InviteClientHandle invite, SharedBytes body, Instant now);

  // --- CANCEL of a placed INVITE ------------------------------------------
  // Before any provisional response the CANCEL waits for the first one;
  // after one it leaves at once (CancelSent); after a final one: TooLate.
  Result<void, CancelError> cancel(InviteClientHandle invite, Instant now);
  // The same with a Reason header value; the first value handed in for an
  // INVITE is the one sent, later ones are ignored.
  Result<void, CancelError> cancel_with_reason(InviteClientHandle invite, std::string_view reason, Instant now);

  // What a call's signalling runs on: the protocol of the dialog's
  // remembered hop while the dialog lives, else of the transaction's hop;
  // none when neither is known.
  std::optional<Transport> transport_protocol(std::optional<DialogHandle> dialog, std::optional<TransactionId> id) const;

  // --- A dialog's next hop ------------------------------------------------
  // The host's resolution: the first address a transport of `transport`
  // (else the hop's kind) can reach becomes the destination, the ones after
  // it the alternatives. Nothing changes when none is reachable.
  void resolved(DialogHandle dialog, std::span<const SocketAddress> addresses, std::optional<Transport> transport);
  // `failed` was the dialog's hop: it moves on to the first alternative it
  // can reach, consuming the ones before it; it stays when they run out.
  void next_dialog_destination(DialogHandle dialog, const Hop& failed);

  // --- Timer pass ----------------------------------------------------------
  // Fires every deadline-queue entry and every transaction timer due at
  // `now`, in a fixed order; results leave through the two queues.
  void process_timers(Instant now);

  // --- Datagram-size rule --------------------------------------------------
  // Whether the streams asked for were all refused: when requests may then
  // fall back to UDP the wanted destinations become no-stream destinations.
  bool streams_refused();

  // --- Deadlines -----------------------------------------------------------
  // The earliest instant at which the timer pass has work; none when nothing
  // is armed and the deadline queue is empty.
  std::optional<Instant> next_deadline() const;

  // --- Transactions and dialogs -------------------------------------------
  // The state of a live non-INVITE server transaction; none for a stale handle.
  std::optional<NonInviteServer::State> non_invite_server_state(SlotHandle h) const;
  // A copy of a live dialog's identity, for the user agent (Replaces and
  // Target-Dialog values); none for a stale handle or a vanished fork.
  std::optional<DialogIdentity> dialog_identity(DialogHandle h) const;

  // --- Responding to requests ----------------------------------------------
  // Answers a received non-INVITE request through its server transaction,
  // with this end's To tag for it.
  Result<void, RespondError> respond(NonInviteServerHandle transaction, const ResponseTemplate& tmpl, Instant now);
  // Answers a received INVITE with a 100, an unreliable 101-199 or a final
  // response. Gives the dialog that a 101-299 created or found.
  Result<std::optional<DialogHandle>, RespondError> respond_invite(InviteServerHandle transaction,
                                                                   const ResponseTemplate& tmpl, Instant now);
  // The dialog of a NOTIFY carrying the To tag of this end's SUBSCRIBE; with
  // `raise_sequence` this end's local CSeq is lifted to `sequence`.
  std::optional<DialogHandle> join_dialog(NonInviteServerHandle transaction, bool raise_sequence, uint32_t sequence);
  // The dialog an accepted request outside any dialog (a REFER) creates.
  std::optional<DialogHandle> accept_dialog(NonInviteServerHandle transaction);

  // --- Sending requests outside a dialog -----------------------------------
  // Builds a request (any method but INVITE and ACK), creates its non-INVITE
  // client transaction and queues the first copy. A refusal leaves no
  // transaction and queues nothing.
  Result<NonInviteClientHandle, SendError> send_request(const RequestTemplate& tmpl, Instant now);
  // The same, with the authorization the challenge cache holds for the To URI.
  Result<NonInviteClientHandle, SendError> send_request_with(const RequestTemplate& tmpl,
                                                             const Credentials& credentials, Instant now);
  // A new call: refused with LimitReached, before anything is drawn or built,
  // when the calls held at once have reached max_dialogs.
  Result<InviteClientHandle, SendError> send_invite(const RequestTemplate& tmpl, Instant now);

  // --- Answering challenges ------------------------------------------------
  // Sends the held request again with fresh credentials, the next CSeq and
  // a new branch on a new client transaction, which carries the chain on.
  Result<TransactionId, AnswerError> answer_challenge(TransactionId id, const Credentials& credentials, Instant now);
  // Drops the held request and refuses its protection spaces for later
  // requests; false when nothing was held.
  bool decline_challenge(TransactionId id);
  // Drops the held request and nothing else; false when nothing was held.
  bool drop_pending_challenge(TransactionId id);
  std::optional<HeldRetry> take_pending_challenge(TransactionId id) { return challenge_answers_.pending.take(id); }
  void hold_challenge(TransactionId id, HeldRetry retry) { challenge_answers_.pending.hold(id, std::move(retry)); }
  std::optional<ChallengeSummary> challenge_summary(TransactionId id) const;
  // The bearer challenge to report as needing a token: with a token, the
  // one that refused this very token; without, the first open one.
  std::optional<BearerChallenge> pending_token_challenge(TransactionId id, const Credentials* credentials) const;

  // --- Failover to the next target -----------------------------------------
  std::optional<FailoverSummary> failover_summary(TransactionId id) const { return failover_.summary(id); }
  bool forget_failover(TransactionId id) { return failover_.forget(id); }
  // Takes the held request and sends it to `destination` on a new client
  // transaction of the same kind: new branch, the Via of the transport
  // used, the same CSeq, no credentials. The record is gone either way.
  Result<TransactionId, SendError> failover_next(TransactionId id, const SocketAddress& destination, Instant now);

  // --- Requests inside a dialog -------------------------------------------
  // Any method but INVITE in the dialog, on its next hop: the dialog takes
  // its next local CSeq, a non-INVITE client transaction carries the request
  // and is linked to the dialog. A refusal queues nothing.
  Result<NonInviteClientHandle, SendError> send_in_dialog(DialogHandle dialog, const DialogRequestTemplate& tmpl,
                                                          Instant now);
  // A BYE (WrongMethod for anything else); once it is sent the dialog is
  // finished with LocalBye and its handle goes stale.
  Result<NonInviteClientHandle, SendError> send_bye(DialogHandle dialog, const DialogRequestTemplate& tmpl,
                                                    Instant now);
  // A re-INVITE (the template's method is not read; its contact is
  // required), refused while an INVITE runs in the dialog either way.
  Result<InviteClientHandle, SendError> send_reinvite(DialogHandle dialog, const DialogRequestTemplate& tmpl,
                                                      Instant now);
  // Whether an INVITE runs in the dialog (RFC 3261 section 14.1): this end's
  // re-INVITE unanswered or its 2xx unacknowledged, the dialog's creating
  // INVITE still running without a stored ACK, or a re-INVITE from the far
  // end not yet answered finally.
  bool invite_in_progress(DialogHandle dialog) const;

  // --- Reliable provisional responses (this end as UAC) --------------------
  // The PRACK of a received reliable provisional (RAck "<rseq> <cseq>
  // <method>"); `body` goes out as application/sdp. The record goes once the
  // PRACK is sent, and stays when it is refused.
  Result<TransactionId, AckError> send_prack(const ProvisionalId& provisional, SharedBytes body, Instant now);

  // --- Reliable provisional responses (this end as UAS) --------------------
  // A 101-199 to an INVITE that offered 100rel (Supported or Require), with
  // Require: 100rel and the INVITE's next RSeq after the user agent's own
  // fields; resent from T1 on, doubling, until its PRACK arrives, the INVITE
  // is answered finally or 64 x T1 pass (then the INVITE is answered 500).
  // One at a time: the next waits for the PRACK of this one.
  Result<ProvisionalId, RespondError> respond_reliably(InviteServerHandle transaction, const ResponseTemplate& tmpl,
                                                       Instant now);
  // Answers a PRACK. A status outside 2xx acknowledges nothing: the
  // provisional response is resent again, unless a final response went out.
  Result<void, RespondError> respond_prack(NonInviteServerHandle transaction, const ProvisionalId& provisional,
                                           const ResponseTemplate& tmpl, Instant now);

  // Forgets a dialog without sending anything: it is terminated and finished
  // with Closed. A stale handle ends nothing.
  void end_dialog(DialogHandle dialog);

  // --- Diagnostics ---------------------------------------------------------
  // The always-on record of decisions; limits from diagnostic_decisions and
  // diagnostic_records.
  const DecisionLog& decisions() const { return decisions_; }
  const EndpointCounters& counters() const { return counters_; }

 private:
  // Tests reach the tables and steps below through their access header.
  friend struct EndpointTestAccess;
  // The request writers and the CANCEL step, kept in their own files, work
  // on the tables as the members do.
  friend Result<BuiltRequest, SendError> build_request(Endpoint&, const RequestTemplate&, const Credentials*);
  friend Result<RawMessage, BuildError> compact_request(Endpoint&, RawMessage, const Hop&);
  friend Result<std::optional<Hop>, SendError> stream_hop(Endpoint&, const Hop&, uint64_t, std::string_view);
  friend bool datagram_fallback(Endpoint&, const Hop&, uint64_t, std::string_view);
  friend Result<TransportId, SendError> need_stream(Endpoint&, const SocketAddress&, uint64_t, std::string_view);
  friend Result<BuiltRequest, SendError> write_in_dialog(Endpoint&, const DialogRequestParts&, const Hop&,
                                                         const DialogRequestTemplate*, SharedBytes);
  friend Result<RawMessage, SendError> assemble_in_dialog(const Endpoint&, const DialogRequestParts&, TransportId,
                                                          Transport, const SocketAddress&, std::string_view,
                                                          const DialogRequestTemplate*, const SharedBytes&);
  friend std::optional<Hop> hop_for_resend(Endpoint&, const Hop&, const Hop&, const RawMessage&);
  friend Result<void, CancelError> send_cancel(Endpoint&, InviteClientHandle, Instant);

  // Calls `f` with a pointer to the live slot a handle names, or null.
  template <class F>
  auto with_slot(TransactionId id, F&& f) const;


  // The latest `now` any entry was handed; absent until the first.
  std::optional<Instant> now() const { return now_; }
  // Every entry that is handed the time stores it here first.
  void set_now(Instant now) {
    now_ = now;
    decisions_.set_now(now);
  }

  // --- Identifiers -------------------------------------------------------
  // "z9hG4bK" and one random token: 39 characters.
  std::string new_branch();

  // --- Queues --------------------------------------------------------------
  void push_event(EndpointEvent event) { events_.push(std::move(event)); }
  void push_transmit(OutboundMessage message) { transmits_.push(std::move(message)); }
  // Queues a built message along its hop (nothing when absent), recording
  // "request.sent" with the hop; only its bytes travel on, the header index
  // is let go.
  void queue_message(std::optional<RawMessage> message, const Hop& hop);

  // --- Transports ----------------------------------------------------------
  const TransportRecord* transport_record(TransportId id) const;
  TransportRecord* transport_record_mut(TransportId id);
  // Puts a transport into the map (replacing one with the same id); the
  // inbound path binds and the failure handling removes through these.
  void insert_transport(TransportId id, TransportRecord record);
  std::optional<TransportRecord> remove_transport(TransportId id);
  // "SIP/2.0/<kind> <sent-by>;branch=<branch>[;rport]": the sent-by is the
  // transport's advertised text, else `fallback` as host:port.
  std::string via_value(TransportId id, Transport kind, const SocketAddress& fallback, std::string_view branch) const;
  // Arms the first ping of every TCP or TLS transport that has none, at 80 to
  // 100 percent of its interval from `now`.
  void schedule_keepalives(Instant now);
  // The interval that applies to a transport: its override, else the configured one.
  std::optional<Duration> keepalive_interval_for(TransportId id) const;

  // --- Inbound -------------------------------------------------------------
  // The transport went away: its record goes, and every live client
  // transaction on it ends with a transport failure.
  void transport_lost(TransportId id);

  // --- Server side of received requests -----------------------------------
  // A response from `tmpl` to the transaction's request, with its local tag.
  void answer_with_template(TransactionId id, const ResponseTemplate& tmpl, const Hop& hop, Instant now);
  // A bare status line with the copied Via, From, To (local tag added),
  // Call-ID and CSeq.
  void answer_status(NonInviteServerHandle h, StatusCode status, const Hop& hop, Instant now);
  // 500 with a Retry-After of 0 to 10 seconds.
  ResponseTemplate retry_after_random();

  // --- A dialog's next hop ------------------------------------------------
  // check_next_hop, when the remote target's text is no longer
  // `target_before` (none: the dialog was not found before).
  void recheck_next_hop(DialogHandle dialog, std::optional<std::string_view> target_before);

  // --- Datagram-size rule --------------------------------------------------
  std::set<SocketAddress>& wanted_streams() { return wanted_streams_; }
  std::set<SocketAddress>& no_stream_destinations() { return no_stream_; }

  // --- Deadlines -----------------------------------------------------------
  EndpointDeadlines& deadlines() { return deadlines_; }
  const EndpointDeadlines& deadlines() const { return deadlines_; }

  // --- Transactions --------------------------------------------------------
  TransactionTable<InviteClient>& invite_clients() { return invite_clients_; }
  TransactionTable<NonInviteClient>& non_invite_clients() { return non_invite_clients_; }
  TransactionTable<InviteServer>& invite_servers() { return invite_servers_; }
  TransactionTable<NonInviteServer>& non_invite_servers() { return non_invite_servers_; }
  const TransactionTable<InviteClient>& invite_clients() const { return invite_clients_; }
  const TransactionTable<NonInviteClient>& non_invite_clients() const { return non_invite_clients_; }
  const TransactionTable<InviteServer>& invite_servers() const { return invite_servers_; }
  const TransactionTable<NonInviteServer>& non_invite_servers() const { return non_invite_servers_; }
  ClientIndex& client_index() { return client_index_; }
  ServerIndex& server_index() { return server_index_; }
  MergedIndex& merged_index() { return merged_index_; }
  const MergedIndex& merged_index() const { return merged_index_; }
  // Whether a live transaction has that handle.
  bool transaction_exists(TransactionId id) const;
  // The state of a live transaction; none for a stale handle.
  std::optional<InviteClient::State> invite_client_state(SlotHandle h) const;
  // A copy of the transaction's hop, or Hop::placeholder().
  Hop transaction_destination(TransactionId id) const;
  // Counts one retransmission, stack-wide and on the transaction's slot.
  void count_retransmission(bool client_side, std::optional<TransactionId> id);
  // The server transaction a CANCEL targets: by its key under INVITE, else
  // the first non-INVITE server transaction (not itself a CANCEL) whose key
  // matches in all but the method.
  std::optional<TransactionId> find_cancel_target(const RawMessageView& cancel) const;
  bool merged_seen(const RawMessageView& request) const { return merged_index_.seen(request); }

  // --- Dialogs and the tables beside the transactions ----------------------
  Dialogs& dialogs() { return dialogs_; }
  const Dialogs& dialogs() const { return dialogs_; }
  DialogSets& dialog_sets() { return dialog_sets_; }
  const DialogSets& dialog_sets() const { return dialog_sets_; }
  const Dialog* dialog(DialogHandle h) const { return dialogs_.get(dialog_sets_, h); }
  Dialog* dialog_mut(DialogHandle h) { return dialogs_.get_mut(dialog_sets_, h); }
  // DialogId to dialog handle; insert answers the handle it replaced.
  std::optional<DialogHandle> index_dialog(DialogId id, DialogHandle h);
  std::optional<DialogHandle> find_dialog(const DialogId& id) const;
  void unindex_dialog(const DialogId& id) { dialog_index_.erase(id); }
  // Records (or replaces) the dialog a transaction belongs to.
  void link_dialog(TransactionId id, DialogHandle dialog) { transaction_dialogs_.insert_or_assign(id, dialog); }
  std::optional<DialogHandle> dialog_of(TransactionId id) const;
  void unlink_dialog(TransactionId id) { transaction_dialogs_.erase(id); }
  // Enters a dialog the far end created in the table and the index.
  DialogHandle insert_dialog(Dialog dialog, std::optional<Hop> next_hop);
  // Enters a fork of a dialog set in the table and the index; the set's
  // first entry stops it counting as held open. None when the set is gone
  // or has no such fork.
  std::optional<DialogHandle> insert_fork(DialogSetHandle set, const DialogId& id, std::optional<Hop> next_hop);
  // Calls held at once: live dialogs, dialog sets held open and received
  // INVITEs not yet answered, saturating.
  uint64_t calls_held() const;
  // Whether a new call is refused (calls_held() at or above max_dialogs).
  bool at_dialog_limit() const { return calls_held() >= config_.max_dialogs; }
  // The To tag this end chose for a server transaction's responses.
  std::optional<std::string> local_tag(TransactionId id) const;
  void set_local_tag(TransactionId id, std::string tag) { local_tags_.insert_or_assign(id, std::move(tag)); }
  void forget_local_tag(TransactionId id) { local_tags_.erase(id); }
  // The dialog's pending incoming re-INVITE and UPDATE; set answers the
  // previous value.
  std::optional<InviteServerHandle> set_pending_reinvite(DialogHandle dialog, InviteServerHandle h);
  std::optional<NonInviteServerHandle> set_pending_update(DialogHandle dialog, NonInviteServerHandle h);
  std::optional<InviteServerHandle> pending_reinvite(DialogHandle dialog) const;
  std::optional<NonInviteServerHandle> pending_update(DialogHandle dialog) const;
  // Drops every pending entry naming this server transaction.
  void forget_pending(TransactionId id);
  PlacedInvites& placed_invites() { return placed_invites_; }
  std::set<InviteServerHandle>& unanswered_invites() { return unanswered_invites_; }
  std::set<InviteClientHandle>& cancelled_invites() { return cancelled_invites_; }
  std::map<InviteClientHandle, std::string>& cancel_reasons() { return cancel_reasons_; }
  ReliableProvisionals& reliable_provisionals() { return reliable_provisionals_; }
  // The last challenge seen per To URI.
  ChallengeCache& challenge_cache() { return challenge_cache_; }
  FailoverList& failover() { return failover_; }

  // --- Server transactions -------------------------------------------------
  // Creates the INVITE server transaction of a received INVITE on the hop it
  // came over and sends its 100 Trying at once ("response.sent"). A request
  // whose server key cannot be built creates and sends nothing.
  Result<InviteServerHandle, HeaderError> invite_server_new(const RawMessage& request, const Hop& hop, Instant now);
  // The same for any other request; nothing is sent at creation.
  Result<NonInviteServerHandle, HeaderError> non_invite_server_new(const RawMessage& request, const Hop& hop,
                                                                   Instant now);
  // A request other than an ACK matched a server transaction through the
  // server index: its last response goes out again (a retransmission) where
  // the state asks for it; otherwise, and for a stale handle, it is absorbed.
  void server_retransmission(TransactionId id);
  // An ACK matched an INVITE server transaction through the server index.
  // True when the transaction was Accepted (the ACK is for its 2xx): the
  // caller then hands the ACK to the dialog's ACK handling.
  bool invite_server_ack(InviteServerHandle h, Instant now);
  // The ACK of this transaction's 2xx arrived through its dialog: in
  // Accepted the 2xx stops being resent.
  void invite_server_acknowledged(InviteServerHandle h);
  // The deadline by which the transaction user must answer a non-INVITE
  // request (now + 64 x T1): the timer pass answers 408 itself then. It is
  // withdrawn when the transaction ends.
  void arm_answer_deadline(NonInviteServerHandle h, Instant now);
  // The dialog an INVITE server transaction's local tag, Call-ID and From
  // tag name, while it is still early.
  std::optional<DialogHandle> dialog_of_invite(InviteServerHandle h) const;
  // The state of a live INVITE server transaction; none for a stale handle.
  std::optional<InviteServer::State> invite_server_state(SlotHandle h) const;
  // The dialog's incoming-offer mark: the server transaction whose offer
  // this end has not answered yet. Dropped with the dialog and when that
  // transaction ends.
  void set_incoming_offer(DialogHandle dialog, TransactionId id) { incoming_offers_.insert_or_assign(dialog, id); }
  void clear_incoming_offer(DialogHandle dialog) { incoming_offers_.erase(dialog); }

  // --- Responding to requests ----------------------------------------------
  // Finds or creates the dialog a response with this end's tag establishes:
  // early for 101-199, confirmed for 2xx (an early one of the same tag is
  // confirmed). None when the request's Call-ID, From or Contact will not do.
  std::optional<DialogHandle> uas_dialog(const RawMessage& request, std::string_view local_tag, StatusCode status,
                                         const Hop& hop);

  // --- Sending requests outside a dialog -----------------------------------
  // Creates the client transaction for a request already built for its hop
  // and queues its first copy ("request.sent"); an INVITE gets its dialog
  // set (the INVITE, no forks, whether it went over TLS or WSS). A request
  // without a usable
  // top Via branch is NotKeyable: nothing is created or queued.
  Result<NonInviteClientHandle, SendError> start_request(const RawMessage& request, const Hop& hop, Instant now);
  Result<InviteClientHandle, SendError> start_invite(const RawMessage& request, const Hop& hop, Instant now);

  // --- Failover to the next target -----------------------------------------
  // A rebuilt request on a new client transaction (an INVITE outside a
  // dialog gets its dialog set, one inside a dialog its re-INVITE record),
  // its first copy queued on `hop`.
  Result<TransactionId, SendError> resend_request(const Method& method, const RawMessage& request, const Hop& hop,
                                                  std::optional<DialogHandle> dialog, Instant now);

  // --- Reliable provisional responses (this end as UAS) --------------------
  // A received PRACK (not a retransmission): the first record of its dialog
  // that its RAck names raises IncomingPrack (a sent one is acknowledged
  // and stops being resent); anything else is answered 481 here.
  void match_prack(NonInviteServerHandle transaction, std::optional<DialogHandle> dialog,
                   const RawMessageView& prack, Instant now);

  // --- Transaction output and retirement -----------------------------------
  // Carries out what a machine decided: an ACK built by an INVITE client goes
  // through the compact rewrite, a flagged retransmission is counted, the
  // message is recorded ("request.sent", "response.retransmitted", ...) and
  // queued on the hop. Answers how the transaction ended, if it did.
  std::optional<TransactionEnd> emit_output(MachineOutput output, const Hop& hop, TransactionId id,
                                            bool retransmission);
  // A server machine's output: emitted (never as a retransmission) and the
  // transaction finished when it ended.
  void run_server_actions(MachineOutput output, const Hop& hop, TransactionId id);
  // Retires a live transaction: out of its table, its key index and every
  // record that names it, then TransactionTerminated. A stale handle does
  // nothing.
  void end_transaction(TransactionId id, TransactionEnd end);
  // A placed INVITE that timed out or lost its transport: the failure is
  // recorded under its Call-ID and raised as Failed, or for a re-INVITE as
  // ReinviteFailed, whose dialog then ends with Gone.
  void report_invite_failure(InviteClientHandle invite, std::optional<DialogHandle> dialog, RequestFailure failure,
                             std::optional<std::string_view> call_id);
  // Retires a live dialog: its slot and index entry, its reliable
  // provisional records and per-dialog entries, "dialog.destroyed", then
  // DialogTerminated. A stale handle does nothing.
  void finish_dialog(DialogHandle dialog, DialogEnd end);

  // --- Diagnostics ---------------------------------------------------------
  // The capture of framed stream messages, off until turned on.
  void set_trace_capture(bool on);
  TraceCapture* trace_capture() { return trace_ ? &*trace_ : nullptr; }
  // --- Steps of the public operations -------------------------------------
  const std::map<TransportId, TransportRecord>& transports() const { return transports_; }
  // Answers a request the parser refused with 513 (too large) or 400 (a
  // phrase naming the fault) when enough of its head can be read to address
  // a response; drops anything else. `size` is the whole message's size.
  void reject_unreadable_request(ByteSpan bytes, uint64_t size, const ParseError& error, const InboundOrigin& origin);
  // A parsed request, with the hop its answers take.
  void handle_inbound_request(const RawMessageView& request, const Hop& reply, Instant now);
  // A parsed response that arrived on `transport`, whose local address is `local`.
  void handle_inbound_response(const RawMessageView& response, TransportId transport, Transport kind,
                               const SocketAddress& local, Instant now);
  // The ACK of a 2xx this end sent, matched through its dialog.
  void receive_ack(const RawMessage& ack);
  // Refuses a request with a stateless 503 when the endpoint has no room for
  // it; true when it was answered here.
  bool admit_request(const RawMessage& request, const Hop& hop);
  // Finishes the server transaction that completed first and now only
  // absorbs retransmissions; false when every one is still answering.
  bool retire_oldest_completed_server();
  // Answers the UPDATE 500 with a random Retry-After when the dialog still
  // owes an answer to an offer it received; true when it did.
  bool refuse_update_during_offer(DialogHandle dialog, NonInviteServerHandle update, const Hop& hop, Instant now);
  // A response no transaction keeps: built from the request (a fresh To tag
  // when it has none), queued once on `hop`. Nothing when it cannot be written.
  void send_stateless(const RawMessage& request, StatusCode status, std::optional<std::string> reason,
                      std::optional<std::string_view> retry_after, const Hop& hop);
  // Raises ResolveNeeded when the URI the dialog's requests go to (its first
  // route entry, else its remote target) is not its current destination.
  void check_next_hop(DialogHandle dialog);
  ChallengeAnswers& challenge_answers() { return challenge_answers_; }
  // The To tag stored for a server transaction, or a new one drawn and stored.
  std::string local_tag_for(TransactionId id);
  // Gives a built response to the server machine, sends what it decides and
  // retires the transaction when it ended. False when the handle is stale
  // or the machine refused it (nothing sent). Responses always leave on the
  // transaction's own hop, which is the request's.
  bool hand_response(TransactionId id, const RawMessage& response, const Hop& hop, Instant now);
  std::optional<TransactionId> incoming_offer(DialogHandle dialog) const;
  std::map<DialogHandle, TransactionId>& incoming_offers() { return incoming_offers_; }
  // A 401 or 407 passed on for a client transaction (anything else is
  // ignored): its challenges go into the cache, Challenged and
  // TokenChallenged are raised per open protection space, and the request is
  // held for an answer, unless the chain has had three answers already or
  // nothing in the response can be answered.
  void on_challenge(TransactionId id, const RawMessageView& response, RawMessage request, const Hop& hop);
  // Holds a failed request for a retry elsewhere, unless it was sent inside
  // a dialog (linked, or a re-INVITE): a 503 holds it directly.
  void hold_for_failover(TransactionId id, RawMessage request, const Hop& hop);
  // The same for a live client transaction that timed out or lost its
  // transport; other handles are ignored.
  void hold_failed_transaction(TransactionId id, const Hop& hop);
  // Accepts a reliable 101-199 in RSeq order within its early dialog: the
  // first of a dialog with any RSeq, later ones only with the last plus one.
  // An accepted one is stored for its PRACK; none when refused.
  std::optional<std::pair<StatusCode, ProvisionalId>> accept_rseq(DialogHandle dialog, const RawMessageView& response,
                                                                  const Hop& hop);
  // The same for a 1xx to a placed INVITE, raising ReliableProvisional when accepted.
  void receive_reliable_provisional(InviteClientHandle invite, DialogHandle dialog, const RawMessageView& response,
                                    const Hop& hop);
  // Arms a live sent record's retransmission at now + T1 x 2^count.
  void arm_provisional_timer(uint32_t index, uint32_t generation, Instant now);
  // Reliable provisional responses sent for an INVITE stop being resent
  // (a final response went out); the records stay.
  void stop_provisionals(InviteServerHandle invite);
  // Whether a reliable provisional response sent for the INVITE still
  // waits for its PRACK.
  bool provisionals_unacknowledged(InviteServerHandle invite) const;
  // Removes a record and cancels its timer.
  void release_provisional(uint32_t index, uint32_t generation);
  // Finishes every fork of the set that is terminated and still has its
  // table entry.
  void end_finished_forks(DialogSetHandle set, DialogEnd end);
  // The Call-ID of a live transaction's request; none when it has not
  // exactly one.
  std::optional<std::string> transaction_call_id(TransactionId id) const;
  EndpointCounters& counters_mut() { return counters_; }

  Endpoint(const EndpointConfig& config, ByteSpan entropy32);

  // Pieces of retirement (retire.cpp).
  std::optional<RawMessage> compact_outgoing(const RawMessage& message, const Hop& hop);
  void retire_dialog_set(InviteClientHandle invite);
  std::optional<DialogHandle> early_dialog_of_invite(TransactionId invite) const;
  void leave_dialog_requests(TransactionId id);
  void release_reliable_provisionals_of(TransactionId id);
  void release_reliable_provisionals_of(DialogHandle dialog);

  EndpointConfig config_;

  TransactionTable<InviteClient> invite_clients_;
  TransactionTable<NonInviteClient> non_invite_clients_;
  TransactionTable<InviteServer> invite_servers_;
  TransactionTable<NonInviteServer> non_invite_servers_;
  ClientIndex client_index_;
  ServerIndex server_index_;
  MergedIndex merged_index_;

  Dialogs dialogs_;
  DialogSets dialog_sets_;
  std::map<DialogId, DialogHandle, DialogIdLess> dialog_index_;
  std::map<TransactionId, DialogHandle> transaction_dialogs_;
  PlacedInvites placed_invites_;

  FifoRing<EndpointEvent> events_;
  FifoRing<OutboundMessage> transmits_;

  crypto::Entropy tokens_;
  crypto::Entropy master_;

  std::map<TransportId, TransportRecord> transports_;
  std::map<TransportId, Duration> keepalive_overrides_;
  bool keepalives_held_ = false;
  EndpointDeadlines deadlines_;

  std::map<TransactionId, std::string> local_tags_;
  std::map<DialogHandle, TransactionId> incoming_offers_;
  std::map<DialogHandle, InviteServerHandle> pending_reinvites_;
  std::map<DialogHandle, NonInviteServerHandle> pending_updates_;
  std::set<InviteServerHandle> unanswered_invites_;
  std::set<InviteClientHandle> cancelled_invites_;
  std::map<InviteClientHandle, std::string> cancel_reasons_;

  ReliableProvisionals reliable_provisionals_;
  ChallengeCache challenge_cache_;
  ChallengeAnswers challenge_answers_;
  FailoverList failover_;

  std::set<SocketAddress> wanted_streams_;
  std::set<SocketAddress> no_stream_;

  DecisionLog decisions_;
  EndpointCounters counters_;
  std::optional<TraceCapture> trace_;
  std::optional<Instant> now_;
  bool one_by_one_ = false;

  // Reused by every datagram parse and salvage, so a steady flow of
  // datagrams allocates no index.
  std::vector<HeaderSpan> scratch_;
  // Reused by every timer pass.
  std::vector<TransactionId> due_;
  std::vector<SlotHandle> due_slots_;

  Result<void, InputError> receive_datagram(const transport_input::Datagram& input, Instant now);
  Result<void, InputError> receive_stream(const transport_input::StreamBytes& input, Instant now);
  void bind_transport(const transport_input::Bound& input, Instant now);
  void fire_deadline(const DeadlineEntry& entry, Instant now);
  void keepalive_due(TransportId id, Instant now);
  void provisional_due(uint32_t index, uint32_t generation, Instant now);
  void answer_unacknowledged(InviteServerHandle invite, Instant now);
  void pong_overdue(TransportId id);
  void initial_invite_response(InviteClientHandle invite, DialogSetHandle set, const RawMessageView& response,
                               StatusCode status);
  void reinvite_response(InviteClientHandle invite, const RawMessageView& response, StatusCode status);
  void resend_stored_ack(const RawMessage& ack, const Hop& stored, InviteClientHandle invite);
  // Pieces of the timer pass (timer_pass.cpp).
  void transaction_timer(TransactionId id, Instant now);
  std::optional<FiredTimer> fire_transaction_timer(TransactionId id, Instant now);
  std::optional<TimeoutNote> note_timeout(TransactionId id, const Hop& hop);
  // A client transaction failed: what its report needs (taken before it is
  // retired, holding its request for failover), then the report itself.
  ClientFailure note_client_failure(TransactionId id, const Hop& hop);
  void report_client_failure(TransactionId id, const ClientFailure& noted, RequestFailure failure, const Hop& hop);
  void answer_deadline_due(NonInviteServerHandle h, Instant now);
  // Steps of handle_inbound_request (inbound_request.cpp).
  void inbound_invite(const RawMessage& request, const Hop& hop, Instant now);
  void inbound_cancel(const RawMessage& request, const Hop& hop, Instant now);
  void inbound_non_invite(const RawMessage& request, const Hop& hop, Instant now);
  void existing_server_request(TransactionId id, const RawMessage& request, Instant now);
  // The dialog's CSeq check; false (and the request answered 500) when out of order.
  bool check_in_dialog_request(DialogHandle dialog, const RawMessage& request, TransactionId id, const Hop& hop,
                               Instant now);
};

}  // namespace tovrek::core
