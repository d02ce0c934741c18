#include "tovrek-ua/agent/agent.hpp"

#include <memory>
#include <type_traits>
#include <utility>

#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/agent/agent_usages.hpp"

namespace tovrek::ua {
namespace {

// Gives each table an empty copy of itself under a fresh key. A bare key
// stands in for a table a usage keeps: it takes the key drawn at the
// table's place, and the usage rebuilds its table under it afterwards, so
// every key is drawn in the same order wherever its table lives.
template <class T, class Draw>
void take_key(T& table, Draw& draw) {
  if constexpr (std::is_same_v<T, KeyedHash>) table = draw();
  else table = T(0, draw());
}

template <class Draw, class... T>
void rekey(Draw&& draw, T&... tables) {
  (take_key(tables, draw), ...);
}

}  // namespace

HeldUsages::HeldUsages() : HeldUsages(std::make_unique<Set>()) {}
HeldUsages::HeldUsages(HeldUsages&& other) : HeldUsages(std::make_unique<Set>(std::move(*other.held_))) {}
HeldUsages& HeldUsages::operator=(HeldUsages&& other) {
  *held_ = std::move(*other.held_);
  return *this;
}
HeldUsages::~HeldUsages() = default;
HeldUsages::HeldUsages(std::unique_ptr<Set> held)
    : held_(std::move(held)),
      registrations_(held_->registrations),
      probes_(held_->probes),
      announcements_(held_->announcements),
      connection_flows_(held_->connection_flows),
      keepalives_(held_->keepalives),
      websocket_(held_->websocket),
      locations_(held_->locations),
      messages_(held_->messages),
      subscriptions_(held_->subscriptions),
      publications_(held_->publications),
      verifications_(held_->verifications),
      lifecycle_(held_->lifecycle),
      calls_(held_->calls),
      transfers_(held_->transfers) {}

HeldParts::HeldParts(core::Endpoint endpoint) : HeldParts(std::make_unique<Set>(std::move(endpoint))) {}
HeldParts::HeldParts(HeldParts&& other) : HeldParts(std::make_unique<Set>(std::move(*other.held_))) {}
HeldParts& HeldParts::operator=(HeldParts&& other) {
  *held_ = std::move(*other.held_);
  return *this;
}
HeldParts::~HeldParts() = default;
HeldParts::HeldParts(std::unique_ptr<Set> held)
    : held_(std::move(held)),
      endpoint_(held_->endpoint),
      account_lookup_(held_->account_lookup),
      recorder_(held_->recorder),
      finished_(held_->finished) {}

Agent::Agent(core::Endpoint endpoint, Duration transaction_timeout)
    : HeldParts(std::move(endpoint)), transaction_timeout_(transaction_timeout) {
  endpoint_.dispatch_stream_messages_one_by_one(true);
  auto draw = [this] { return table_hash(); };
  KeyedHash registration_keys[2];
  KeyedHash message_keys[2];
  KeyedHash subscription_keys[2];
  KeyedHash publication_keys[3];
  KeyedHash probe_keys[3];
  KeyedHash announce_keys[1];
  KeyedHash verification_keys[1];
  KeyedHash call_keys[17];
  KeyedHash transfer_keys[3];
  KeyedHash locate_keys[1];
  rekey(draw,
        accounts_,
        registration_keys[0],
        call_keys[0],
        subscription_keys[0],
        publication_keys[0],
        transfer_keys[0],
        message_keys[0],
        probe_keys[0],
        locate_keys[0],
        verification_keys[0],
        announce_keys[0],
        call_keys[1],
        connection_flows_.connection_requests(),
        connection_flows_.started(),
        publication_keys[2]);
  rekey(draw,
        registration_keys[1],
        subscription_keys[1],
        publication_keys[1],
        message_keys[1],
        probe_keys[1],
        call_keys[2],
        call_keys[3],
        call_keys[4],
        transfer_keys[1],
        transfer_keys[2],
        call_keys[5],
        call_keys[6],
        call_keys[7],
        call_keys[8],
        call_keys[9],
        call_keys[10],
        probe_keys[2],
        call_keys[11],
        call_keys[12],
        call_keys[13],
        call_keys[14],
        call_keys[15],
        call_keys[16]);
  rekey(draw,
        input_.bound,
        input_.far_ends,
        websocket_.state().failures);
  // Later indexes share a drawn key, so that every value drawn after
  // creation stays as it was.
  const KeyedHash shared = call_keys[6];
  account_lookup_ = AccountLookup(shared);
  registrations_.rekey(registration_keys[0], registration_keys[1]);
  probes_.rekey(probe_keys[0], probe_keys[1], probe_keys[2]);
  announcements_.rekey(announce_keys[0]);
  messages_.rekey(message_keys[0], message_keys[1]);
  subscriptions_.rekey(subscription_keys[0], subscription_keys[1]);
  publications_.rekey(publication_keys[0], publication_keys[1], publication_keys[2]);
  verifications_.rekey(verification_keys[0]);
  calls_.rekey(call_keys[0], call_keys[1], call_keys[2], call_keys[3], call_keys[4], call_keys[5], call_keys[6],
               call_keys[7], call_keys[8], call_keys[9], call_keys[10], call_keys[11], call_keys[12], call_keys[13],
               call_keys[14], call_keys[15], call_keys[16]);
  transfers_.rekey(transfer_keys[0], transfer_keys[1], transfer_keys[2]);
  locations_.rekey(locate_keys[0]);
}

Result<Agent, core::ConfigError> Agent::create(const core::EndpointConfig& config, ByteSpan entropy32) {
  // 64 x T1 saturates at the largest duration rather than failing.
  Duration timeout = config.timers.t1.saturating_mul(64);
  auto endpoint = core::Endpoint::create(config, entropy32);
  if (!endpoint) return make_unexpected(endpoint.error());
  return Agent(std::move(*endpoint), timeout);
}

KeyedHash Agent::table_hash() {
  uint64_t k0 = uint64_t{endpoint_.random_u32()} << 32 | endpoint_.random_u32();
  uint64_t k1 = uint64_t{endpoint_.random_u32()} << 32 | endpoint_.random_u32();
  return KeyedHash(core::SipHashKey{k0, k1});
}

AccountId Agent::next_account_id() {
  return accounts_counter_.next([this](uint32_t id) { return accounts_.contains(id); });
}
CallHandle Agent::next_call_handle() {
  return calls_counter_.next(
      [this](uint32_t id) { return calls_.contains(id) || transfers_.contains(id); });
}
SubscriptionHandle Agent::next_subscription_handle() {
  return subscriptions_counter_.next([this](uint32_t id) { return subscriptions_.contains(id); });
}
PublicationHandle Agent::next_publication_handle() {
  return publications_counter_.next([this](uint32_t id) { return publications_.contains(id); });
}
MessageHandle Agent::next_message_handle() {
  return messages_counter_.next([this](uint32_t id) { return messages_.contains(id); });
}
ProbeHandle Agent::next_probe_handle() {
  return probes_counter_.next([this](uint32_t id) { return probes_.contains(id); });
}
AnnouncementId Agent::next_announcement_id() {
  return announcements_counter_.next([this](uint32_t id) { return announcements_.contains(id); });
}

const core::sdp::SdpLimits& Agent::sdp_limits() const { return endpoint_.config().sdp_limits; }

Table<AccountId, AccountConfig>& Agent::accounts() {
  account_lookup_.mark_stale();
  return accounts_;
}

void Agent::start_recording(std::optional<std::string_view> note) {
  SecretArray<32> seed = endpoint_.reseed_tokens();
  recorder_.reset();
  recorder_.emplace(core::StackRecording::start(ByteSpan(seed.data(), seed.size()), note));
  finished_.reset();
}

const Agent::Finished* Agent::stop_recording() {
  if (finished_) return &*finished_;
  if (!recorder_) return nullptr;
  core::StackRecording recorder = std::move(*recorder_);
  recorder_.reset();
  finished_.emplace(std::move(recorder).finish());
  // No token drawn after the stop comes from the seed the recording holds.
  (void)endpoint_.reseed_tokens();
  return &*finished_;
}

const Table<core::TransportId, LinkFailure>& Agent::link_failures() const { return websocket_.failures(); }

bool Agent::flows_started_none() const { return connection_flows_.started_none(); }
void Agent::clear_recording() { finished_.reset(); }
bool Agent::recording() const { return recorder_.has_value(); }

}  // namespace tovrek::ua
