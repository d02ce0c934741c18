/*
 * Builds the SIP endpoint's shared state and implements the small operations that its larger steps
 * rest on: identifiers, the transport map, keep-alive timers, transaction lookups and dialog
 * indexing. One 32-byte entropy value seeds the token generator directly and, through labelled
 * hashes, the index keys and the master generator that later reseeds it. Transport records hold
 * keys into the shared deadline queue, so whatever drops or re-arms a wait must remove its queue
 * entry as well. Dialogs live in one table and are found through an index by DialogId, while side
 * maps tie transactions and pending requests to dialog handles. Lookups answer a missing or stale
 * handle with an empty value or null.
 */
#include "tovrek-core/endpoint/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "tovrek-base/secret.hpp"
#include "tovrek-crypto/digest.hpp"

namespace tovrek::core {
namespace {

// Each derived secret has its own label, so the same entropy gives unrelated digests. Changing a
// text changes every value derived under it.
constexpr std::string_view kMasterLabel = "tovrek endpoint seeds after the first";
constexpr std::string_view kIndexLabel = "tovrek endpoint index keys";

// SHA-256 over a label and the stack entropy, wiped after use by the caller.
std::array<uint8_t, 32> labelled(std::string_view label, ByteSpan entropy) {
  crypto::Hasher h(crypto::DigestAlgorithm::Sha256);
  h.update(as_bytes(label));
  h.update(entropy);
  std::array<uint8_t, 32> out{};
  h.finish(out);
  return out;
}

// Throws instead of returning a ConfigError. Because it sits in the constructor call's argument,
// it runs before any generator or key is made from the span.
ByteSpan checked_entropy(ByteSpan entropy) {
  if (entropy.size() != 32) throw std::invalid_argument("endpoint entropy must be 32 bytes");
  return entropy;
}

// Takes the first 16 bytes of the digest as two big-endian 64-bit halves and wipes the whole
// digest. The client, server and merged indexes each get this same key.
SipHashKey index_key(ByteSpan entropy) {
  auto d = labelled(kIndexLabel, entropy);
  SipHashKey key{load_be64(d.data()), load_be64(d.data() + 8)};
  secure_wipe(d.data(), d.size());
  return key;
}

// The token generator takes the raw entropy as its first seed. The master starts from a hash of it
// instead, so the two produce different sequences, and reseed_tokens can give away a master draw
// without giving away the entropy.
crypto::Entropy master_generator(ByteSpan entropy) {
  auto seed = labelled(kMasterLabel, entropy);
  crypto::Entropy master(ByteSpan(seed.data(), seed.size()));
  secure_wipe(seed.data(), seed.size());
  return master;
}

std::string address_text(const SocketAddress& a) { return to_string(a); }

}  // namespace

Endpoint::Endpoint(const EndpointConfig& config, ByteSpan entropy)
    : config_(config),
      client_index_(index_key(entropy)),
      server_index_(index_key(entropy)),
      merged_index_(index_key(entropy)),
      tokens_(entropy),
      master_(master_generator(entropy)),
      decisions_(DecisionLimits{config.diagnostic_decisions, config.diagnostic_records}) {}

// The configuration is checked before the entropy, so a zero timer comes back as an error even
// when the entropy has the wrong length.
Result<Endpoint, ConfigError> Endpoint::create(const EndpointConfig& config, ByteSpan entropy32) {
  if (config.timers.t1.is_zero() || config.timers.t2.is_zero()) return make_unexpected(ConfigError::ZeroTimer);
  if (config.keepalive_interval && config.keepalive_interval->is_zero())
    return make_unexpected(ConfigError::ZeroKeepalive);
  return Endpoint(config, checked_entropy(entropy32));
}

// --- Identifiers -----------------------------------------------------------

std::string Endpoint::random_token() { return tokens_.random_hex(); }

// The prefix is the RFC 3261 magic cookie, which tells the far end that the branch alone is unique
// enough to match a transaction.
std::string Endpoint::new_branch() { return "z9hG4bK" + random_token(); }

uint32_t Endpoint::random_u32() { return tokens_.draw_u32(); }

// The seed is copied out before the draw is wiped, and the generator restarts from that copy, so
// the returned bytes are exactly what the following tokens come from.
SecretArray<32> Endpoint::reseed_tokens() {
  auto d = master_.draw();
  SecretArray<32> seed{ByteSpan(d.data(), d.size())};
  secure_wipe(d.data(), d.size());
  tokens_.reseed(ByteSpan(seed.data(), 32));
  return seed;
}

// --- Queues ----------------------------------------------------------------

void Endpoint::queue_message(std::optional<RawMessage> message, const Hop& hop) {
  if (!message) return;
  // Recorded while the message is still whole, because the view reads from it. The shared bytes
  // are then taken before the reset releases the rest.
  decisions_.record_message(message->view(), DecisionReason::RequestSent, MessageDirection::Out, hop.destination,
                            hop.protocol);
  SharedBytes bytes = message->shared_bytes();
  message.reset();
  push_transmit(OutboundMessage::from_hop(hop, std::move(bytes)));
}

// --- Transports ------------------------------------------------------------

std::optional<TransportSummary> Endpoint::transport(TransportId id) const {
  auto it = transports_.find(id);
  if (it == transports_.end()) return std::nullopt;
  return TransportSummary{it->second.kind, it->second.local};
}

std::optional<SocketAddress> Endpoint::first_transport_address() const {
  if (transports_.empty()) return std::nullopt;
  return transports_.begin()->second.local;
}

// The map is ordered by id, so the first match is the lowest. A record with no remote fits any
// destination; a connected one fits only its own peer.
std::optional<TransportId> Endpoint::transport_for(Transport kind, const SocketAddress& destination) const {
  for (const auto& [id, record] : transports_) {
    if (record.kind != kind) continue;
    if (!record.remote || *record.remote == destination) return id;
  }
  return std::nullopt;
}

const TransportRecord* Endpoint::transport_record(TransportId id) const {
  auto it = transports_.find(id);
  return it == transports_.end() ? nullptr : &it->second;
}

TransportRecord* Endpoint::transport_record_mut(TransportId id) {
  auto it = transports_.find(id);
  return it == transports_.end() ? nullptr : &it->second;
}

void Endpoint::insert_transport(TransportId id, TransportRecord record) {
  // The old record holds the only keys shown here to its queue entries. Overwriting it without
  // removing them would leave waits that later fire against the new transport under the same id.
  if (auto* old = transport_record_mut(id)) {
    if (old->keepalive_wait) deadlines_.remove(*old->keepalive_wait);
    if (old->pong_wait) deadlines_.remove(*old->pong_wait);
  }
  transports_.insert_or_assign(id, std::move(record));
}

std::optional<TransportRecord> Endpoint::remove_transport(TransportId id) {
  auto it = transports_.find(id);
  if (it == transports_.end()) return std::nullopt;
  TransportRecord record = std::move(it->second);
  transports_.erase(it);
  if (record.keepalive_wait) deadlines_.remove(*record.keepalive_wait);
  if (record.pong_wait) deadlines_.remove(*record.pong_wait);
  // The keys are cleared in the returned record too, since the entries they named are gone. The
  // keep-alive override for this id is not touched here.
  record.keepalive_wait.reset();
  record.pong_wait.reset();
  return record;
}

// Falls back to the given address when the transport is unbound or has no advertised text. The
// valueless rport parameter asks the far end to fill in the port it saw the request come from.
std::string Endpoint::via_value(TransportId id, Transport kind, const SocketAddress& fallback,
                                std::string_view branch) const {
  const TransportRecord* record = transport_record(id);
  std::string sent_by =
      record && record->advertised_sent_by ? *record->advertised_sent_by : address_text(fallback);
  std::string out = fmt::format("SIP/2.0/{} {};branch={}", to_string(kind), sent_by, branch);
  if (config_.rport) out += ";rport";
  return out;
}

// A hold wins over everything, then the transport's override, then the configured interval. None
// means that no ping is to be armed.
std::optional<Duration> Endpoint::keepalive_interval_for(TransportId id) const {
  if (keepalives_held_) return std::nullopt;
  auto it = keepalive_overrides_.find(id);
  if (it != keepalive_overrides_.end()) return it->second;
  return config_.keepalive_interval;
}

// With a 30 s interval, d / 5 is 6,000,000,000 ns: r = 0 waits the full 30 s and the largest r
// cuts 6 s, leaving 24 s. That largest product is about 2.6e19, past the 64-bit limit of about
// 1.8e19, hence the 128-bit type. Each call uses up one token-generator draw.
Duration Endpoint::jittered(Duration interval) {
  uint64_t d = interval.as_nanos();
  uint64_t r = random_u32();
  // D - (D / 5) * r / 0xFFFFFFFF, the product taken wide.
  unsigned __int128 cut = static_cast<unsigned __int128>(d / 5) * r / 0xFFFFFFFFu;
  uint64_t wait = cut >= d ? 0 : d - static_cast<uint64_t>(cut);
  return Duration::from_nanos(wait);
}

Result<void, ConfigError> Endpoint::set_keepalive(TransportId id, std::optional<Duration> interval, Instant now) {
  // Refused before the time is stored, so a zero interval leaves no trace.
  if (interval && interval->is_zero()) return make_unexpected(ConfigError::ZeroKeepalive);
  set_now(now);
  if (interval)
    keepalive_overrides_.insert_or_assign(id, *interval);
  else
    keepalive_overrides_.erase(id);
  // schedule_keepalives skips a transport that already has a wait, so the old one must go first or
  // the new interval would not apply until after the next ping. A running wait for a pong is left
  // alone.
  if (TransportRecord* record = transport_record_mut(id); record && record->keepalive_wait) {
    deadlines_.remove(*record->keepalive_wait);
    record->keepalive_wait.reset();
  }
  schedule_keepalives(now);
  return {};
}

void Endpoint::hold_keepalives(bool held, Instant now) {
  if (held == keepalives_held_) return;
  // Set before scheduling, because keepalive_interval_for reads it and would still answer none for
  // every transport.
  keepalives_held_ = held;
  set_now(now);
  if (!held) {
    schedule_keepalives(now);
    return;
  }
  // Only the waits for the next ping are withdrawn; a ping already sent keeps its wait for an
  // answer.
  for (auto& [id, record] : transports_)
    if (record.keepalive_wait) {
      deadlines_.remove(*record.keepalive_wait);
      record.keepalive_wait.reset();
    }
}

// Can be called repeatedly, since a transport with a wait keeps it. Each transport gets its own
// jitter, which spreads the pings of transports sharing an interval, and those skipped use up no
// random draw.
void Endpoint::schedule_keepalives(Instant now) {
  for (auto& [id, record] : transports_) {
    if (record.kind != Transport::Tcp && record.kind != Transport::Tls) continue;
    if (record.keepalive_wait) continue;
    auto interval = keepalive_interval_for(id);
    if (!interval) continue;
    Instant due = now + jittered(*interval);
    record.keepalive_wait = deadlines_.insert(due, DeadlineEntry{DeadlineKind::Keepalive, id, 0});
  }
}

// --- Datagram-size rule ----------------------------------------------------

bool Endpoint::streams_refused() {
  // The wanted set is emptied on both paths, so each answer covers only the streams asked for
  // since the last call.
  if (wanted_streams_.empty() || !config_.datagram_without_stream_bytes) {
    wanted_streams_.clear();
    return false;
  }
  no_stream_.insert(wanted_streams_.begin(), wanted_streams_.end());
  wanted_streams_.clear();
  return true;
}

// --- Deadlines -------------------------------------------------------------

std::optional<Instant> Endpoint::next_deadline() const {
  std::optional<Instant> best = deadlines_.first_due();
  for (std::optional<Instant> t : {invite_clients_.first_due(), non_invite_clients_.first_due(),
                                   invite_servers_.first_due(), non_invite_servers_.first_due()})
    if (t && (!best || *t < *best)) best = t;
  return best;
}

// --- Transactions ----------------------------------------------------------

template <class F>
auto Endpoint::with_slot(TransactionId id, F&& f) const {
  // The four tables hold different slot types, so `f` has to be generic and must return the same
  // type for each of them.
  switch (id.kind) {
    case TransactionKind::InviteClient: return f(invite_clients_.slot(id.slot()));
    case TransactionKind::NonInviteClient: return f(non_invite_clients_.slot(id.slot()));
    case TransactionKind::InviteServer: return f(invite_servers_.slot(id.slot()));
    case TransactionKind::NonInviteServer: return f(non_invite_servers_.slot(id.slot()));
  }
  throw std::logic_error("unknown transaction kind");
}

bool Endpoint::transaction_exists(TransactionId id) const {
  return with_slot(id, [](const auto* slot) { return slot != nullptr; });
}

std::optional<InviteClient::State> Endpoint::invite_client_state(SlotHandle h) const {
  const InviteClient* t = invite_clients_.get(h);
  return t ? std::optional(t->state) : std::nullopt;
}

std::optional<NonInviteServer::State> Endpoint::non_invite_server_state(SlotHandle h) const {
  const NonInviteServer* t = non_invite_servers_.get(h);
  return t ? std::optional(t->state) : std::nullopt;
}

Hop Endpoint::transaction_destination(TransactionId id) const {
  return with_slot(id, [](const auto* slot) { return slot ? slot->record->hop : Hop::placeholder(); });
}

std::optional<Transport> Endpoint::transport_protocol(std::optional<DialogHandle> dialog_handle,
                                                      std::optional<TransactionId> id) const {
  if (dialog_handle) {
    const DialogEntry* e = dialogs_.entry(*dialog_handle);
    // The entry alone is not enough: a fork's entry can outlive its fork or set, and the
    // transaction's hop is then used instead.
    if (e && e->next_hop && dialog(*dialog_handle)) return e->next_hop->protocol;
  }
  // Checked first because transaction_destination answers a stale handle with a placeholder hop,
  // whose protocol would mean nothing.
  if (id && transaction_exists(*id)) return transaction_destination(*id).protocol;
  return std::nullopt;
}

// The endpoint-wide counter rises even when the id is absent or stale; only the slot's own count
// needs a live transaction. Both stop at their maximum instead of wrapping to zero.
void Endpoint::count_retransmission(bool client_side, std::optional<TransactionId> id) {
  uint64_t& counter = client_side ? counters_.requests_retransmitted : counters_.responses_retransmitted;
  if (counter < UINT64_MAX) counter += 1;
  if (!id) return;
  auto bump = [](auto* slot) {
    if (slot && slot->retransmissions < UINT32_MAX) slot->retransmissions += 1;
  };
  switch (id->kind) {
    case TransactionKind::InviteClient: bump(invite_clients_.slot(id->slot())); break;
    case TransactionKind::NonInviteClient: bump(non_invite_clients_.slot(id->slot())); break;
    case TransactionKind::InviteServer: bump(invite_servers_.slot(id->slot())); break;
    case TransactionKind::NonInviteServer: bump(non_invite_servers_.slot(id->slot())); break;
  }
}

// A CANCEL carries the branch of the request it cancels, so its key is rebuilt under INVITE and
// looked up directly. Only when that misses are the non-INVITE slots scanned, in slot order rather
// than by age.
std::optional<TransactionId> Endpoint::find_cancel_target(const RawMessageView& cancel) const {
  auto key = transaction_key_of(cancel, Method(Method::Tag::Invite));
  if (!key) return std::nullopt;
  if (auto found = server_index_.find(*key)) return found;
  const auto& slots = non_invite_servers_.slots();
  for (size_t i = 0; i < slots.size() && i <= UINT32_MAX; ++i) {
    const auto& slot = slots[i];
    if (!slot.record) continue;
    const TransactionKey& stored = slot.record->key;
    // Another CANCEL with the same branch, possibly this one's own transaction, also matches in
    // all but the method and would otherwise be taken as the target.
    if (stored.method() == "CANCEL") continue;
    if (key->same_but_method(stored))
      return TransactionId(TransactionKind::NonInviteServer, static_cast<uint32_t>(i), slot.generation);
  }
  return std::nullopt;
}

// --- Dialogs and side tables -----------------------------------------------

std::optional<DialogHandle> Endpoint::index_dialog(DialogId id, DialogHandle h) {
  auto [it, inserted] = dialog_index_.try_emplace(std::move(id), h);
  if (inserted) return std::nullopt;
  DialogHandle old = it->second;
  it->second = h;
  return old;
}

std::optional<DialogHandle> Endpoint::find_dialog(const DialogId& id) const {
  auto it = dialog_index_.find(id);
  return it == dialog_index_.end() ? std::nullopt : std::optional(it->second);
}

DialogHandle Endpoint::insert_dialog(Dialog d, std::optional<Hop> next_hop) {
  // Copied before the dialog is moved into the entry, since the index needs it afterwards.
  DialogId id = d.id;
  DialogEntry entry(std::move(d));
  entry.next_hop = std::move(next_hop);
  DialogHandle h = dialogs_.insert(std::move(entry));
  index_dialog(std::move(id), h);
  return h;
}

// Every check comes before the insert, so a refusal leaves no entry, count or index change behind.
// The entry stores the set handle and DialogId rather than a pointer, because forks sit in a
// vector that can move them as it grows.
std::optional<DialogHandle> Endpoint::insert_fork(DialogSetHandle set_handle, const DialogId& id,
                                                  std::optional<Hop> next_hop) {
  DialogSet* set = dialog_sets_.get(set_handle);
  if (!set) return std::nullopt;
  const Dialog* fork = set->fork(id);
  if (!fork) return std::nullopt;
  DialogId kept = fork->id;
  DialogEntry entry(ForkRef{set_handle, kept});
  entry.next_hop = std::move(next_hop);
  DialogHandle h = dialogs_.insert(std::move(entry));
  if (set->entries < UINT32_MAX) set->entries += 1;
  // Keeps calls_held from counting one call twice. A placed INVITE counts 1 as held open; its
  // first fork adds 1 live dialog and takes that 1 away, so the sum stays 1, and a second fork
  // makes it 2.
  dialog_sets_.clear_mark(*set);
  index_dialog(std::move(kept), h);
  return h;
}

std::optional<DialogIdentity> Endpoint::dialog_identity(DialogHandle h) const {
  const Dialog* d = dialog(h);
  if (!d) return std::nullopt;
  // Filled by position, so the order must follow the fields of DialogIdentity. The two sequence
  // numbers share a type, and swapping them would still compile.
  return DialogIdentity{d->local_seq, d->remote_seq, d->remote_target, d->id.call_id, d->id.local_tag,
                        d->route_set, d->id.remote_tag, d->secure,      d->state};
}

uint64_t Endpoint::calls_held() const {
  auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  return add(add(dialogs_.live(), dialog_sets_.held_open()), unanswered_invites_.size());
}

std::optional<DialogHandle> Endpoint::dialog_of(TransactionId id) const {
  auto it = transaction_dialogs_.find(id);
  return it == transaction_dialogs_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> Endpoint::local_tag(TransactionId id) const {
  auto it = local_tags_.find(id);
  return it == local_tags_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<InviteServerHandle> Endpoint::set_pending_reinvite(DialogHandle dialog, InviteServerHandle h) {
  auto [it, inserted] = pending_reinvites_.try_emplace(dialog, h);
  if (inserted) return std::nullopt;
  auto old = it->second;
  it->second = h;
  return old;
}

std::optional<NonInviteServerHandle> Endpoint::set_pending_update(DialogHandle dialog, NonInviteServerHandle h) {
  auto [it, inserted] = pending_updates_.try_emplace(dialog, h);
  if (inserted) return std::nullopt;
  auto old = it->second;
  it->second = h;
  return old;
}

std::optional<InviteServerHandle> Endpoint::pending_reinvite(DialogHandle dialog) const {
  auto it = pending_reinvites_.find(dialog);
  return it == pending_reinvites_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<NonInviteServerHandle> Endpoint::pending_update(DialogHandle dialog) const {
  auto it = pending_updates_.find(dialog);
  return it == pending_updates_.end() ? std::nullopt : std::optional(it->second);
}

// Both maps are keyed by dialog, so finding a transaction means scanning the values. Client
// transactions match neither branch, as only server transactions are stored here.
void Endpoint::forget_pending(TransactionId id) {
  if (id.kind == TransactionKind::InviteServer) {
    std::erase_if(pending_reinvites_, [&](const auto& e) { return TransactionId(e.second) == id; });
  } else if (id.kind == TransactionKind::NonInviteServer) {
    std::erase_if(pending_updates_, [&](const auto& e) { return TransactionId(e.second) == id; });
  }
}

void Endpoint::set_trace_capture(bool on) {
  if (!on)
    trace_.reset();
  else if (!trace_)
    trace_.emplace();
}

}  // namespace tovrek::core
