/*
 * Lets several holders use one TURN client, each through a user record that its handle names by
 * id. Calls lock the mutex and act on the client; those that fan out then copy its events into a
 * queue per user, from which take_event hands them on. The users' lists of wanted peers decide
 * when a permission may go: only when no other user lists the address. Helpers ending in _locked,
 * and find_user, need the mutex held already. Once the handles are detached, try_unwrap can take
 * the client out again.
 */
#include "tovrek-nat/ice/full/shared/turn_client.hpp"

#include <algorithm>

namespace tovrek::nat {

RelayUserHandle::RelayUserHandle(RelayUserHandle&& other) noexcept
    : shared_(std::move(other.shared_)), id_(other.id_), released_(other.released_) {
  // The source keeps its id but counts as released and has no reference, so its destructor leaves
  // the user record alone.
  other.released_ = true;
}

RelayUserHandle& RelayUserHandle::operator=(RelayUserHandle&& other) noexcept {
  if (this != &other) {
    // The target's own user goes first; a record left behind would keep the client from being
    // released or unwrapped.
    drop();
    shared_ = std::move(other.shared_);
    id_ = other.id_;
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

void RelayUserHandle::drop() { detach(); }

std::shared_ptr<SharedTurnClient> RelayUserHandle::detach() {
  std::shared_ptr<SharedTurnClient> shared = std::move(shared_);
  shared_.reset();
  // A released handle has no record any more. remove_user takes the mutex, so a handle must not be
  // dropped while that mutex is held.
  if (shared && !released_) shared->remove_user(id_);
  released_ = true;
  return shared;
}

SharedTurnClient::SharedTurnClient(Private, const SocketAddress& server, TurnClient client)
    : client_(std::move(client)), server_(server) {
  // Stale events would otherwise reach the first user at the next fan-out.
  while (client_.poll_event()) {
  }
}

std::shared_ptr<SharedTurnClient> SharedTurnClient::create(const SocketAddress& server, TurnClient client) {
  return std::make_shared<SharedTurnClient>(Private{}, server, std::move(client));
}

RelayUserHandle SharedTurnClient::add_user() {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_user_id_;
    // The id stops at the maximum instead of wrapping to 0, which an early user may still hold.
    if (next_user_id_ < UINT64_MAX) ++next_user_id_;
    users_.push_back(RelayUser{.id = id});
  }
  return RelayUserHandle(shared_from_this(), id);
}

RelayUser* SharedTurnClient::find_user(uint64_t id) {
  auto it = std::find_if(users_.begin(), users_.end(), [&](const RelayUser& u) { return u.id == id; });
  return it == users_.end() ? nullptr : &*it;
}

const RelayUser* SharedTurnClient::find_user(uint64_t id) const {
  auto it = std::find_if(users_.begin(), users_.end(), [&](const RelayUser& u) { return u.id == id; });
  return it == users_.end() ? nullptr : &*it;
}

void SharedTurnClient::remove_user(uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(users_, [&](const RelayUser& u) { return u.id == id; });
}

void SharedTurnClient::release_user(RelayUserHandle& handle, Instant now) {
  if (handle.released()) return;
  handle.mark_released();
  std::lock_guard lock(mutex_);
  auto it = std::find_if(users_.begin(), users_.end(), [&](const RelayUser& u) { return u.id == handle.user_id(); });
  if (it == users_.end()) return;
  // The list is moved out because erasing the user destroys it, and the erase comes first so that
  // users_.empty() tells whether this was the last one. With user 0 wanting X and Y and user 1
  // wanting Y, releasing user 0 drops only X.
  std::vector<IpAddress> wanted = std::move(it->wanted_peers);
  users_.erase(it);
  if (!users_.empty()) {
    for (const IpAddress& ip : wanted)
      if (!wanted_by_others_locked(handle.user_id(), ip)) client_.drop_peer(ip, now);
  } else if (client_.state() == TurnState::Allocated) {
    // The last user gives the allocation back; the answer closes the client.
    (void)client_.release(now);
  }
  fan_out_locked(now);
}

void SharedTurnClient::add_peer(const RelayUserHandle& handle, const SocketAddress& peer, Instant now) {
  std::lock_guard lock(mutex_);
  if (RelayUser* user = find_user(handle.user_id()); user && !handle.released()) want_peer_locked(*user, peer.ip(), now);
  client_.bind_channel(peer, now);
  fan_out_locked(now);
}

void SharedTurnClient::want_permission(const RelayUserHandle& handle, const IpAddress& peer, Instant now) {
  std::lock_guard lock(mutex_);
  if (RelayUser* user = find_user(handle.user_id()); user && !handle.released()) want_peer_locked(*user, peer, now);
  // Read after want_peer_locked, which may just have dropped an entry.
  const auto& permissions = client_.permissions();
  bool known = std::any_of(permissions.begin(), permissions.end(),
                           [&](const TurnPermission& p) { return p.address == peer; });
  if (!known) client_.want_permission(peer, now);
  fan_out_locked(now);
}

bool SharedTurnClient::wanted_by_others_locked(uint64_t id, const IpAddress& peer) const {
  return std::any_of(users_.begin(), users_.end(), [&](const RelayUser& u) {
    return u.id != id && std::find(u.wanted_peers.begin(), u.wanted_peers.end(), peer) != u.wanted_peers.end();
  });
}

void SharedTurnClient::want_peer_locked(RelayUser& user, const IpAddress& peer, Instant now) {
  auto& wanted = user.wanted_peers;
  if (auto it = std::find(wanted.begin(), wanted.end(), peer); it != wanted.end()) {
    // Moves the address to the back as the latest asked: asking for A in A, B, C gives B, C, A.
    std::rotate(it, it + 1, wanted.end());
    return;
  }
  if (wanted.size() >= RelayUser::kMaxWantedPeers) {
    // Copied because the erase removes it from the list and drop_peer still needs the address.
    IpAddress oldest = wanted.front();
    wanted.erase(wanted.begin());
    if (!wanted_by_others_locked(user.id, oldest)) client_.drop_peer(oldest, now);
  }
  wanted.push_back(peer);
}

TurnInput SharedTurnClient::receive(ByteSpan bytes, Instant now) {
  std::lock_guard lock(mutex_);
  TurnInput in = client_.receive(bytes, now);
  fan_out_locked(now);
  return in;
}

std::optional<TurnData> SharedTurnClient::unwrap_data(ByteSpan message) const {
  std::lock_guard lock(mutex_);
  return client_.unwrap_data(message);
}

Result<void, TurnSendError> SharedTurnClient::send(const SocketAddress& peer, ByteSpan payload, Bytes& out) {
  std::lock_guard lock(mutex_);
  return client_.send(peer, payload, out);
}

Result<void, TurnRequestError> SharedTurnClient::allocate(Instant now) {
  std::lock_guard lock(mutex_);
  auto r = client_.allocate(now);
  fan_out_locked(std::nullopt);
  return r;
}

void SharedTurnClient::handle_timeout(Instant now) {
  std::lock_guard lock(mutex_);
  client_.handle_timeout(now);
  // No time is passed, so these events set no pending_since and do not shorten next_deadline; the
  // caller has to collect them itself.
  fan_out_locked(std::nullopt);
}

std::optional<Bytes> SharedTurnClient::poll_transmit() {
  std::lock_guard lock(mutex_);
  return client_.poll_transmit();
}

std::optional<TurnEvent> SharedTurnClient::take_event(const RelayUserHandle& handle) {
  std::lock_guard lock(mutex_);
  RelayUser* user = find_user(handle.user_id());
  if (!user) return std::nullopt;
  std::optional<TurnEvent> e;
  if (!user->events.empty()) {
    e = std::move(user->events.front());
    user->events.pop_front();
  }
  // Cleared only when the queue is empty, so next_deadline stays due while events remain.
  if (user->events.empty()) user->pending_since.reset();
  return e;
}

std::optional<Instant> SharedTurnClient::next_deadline(const RelayUserHandle& handle) const {
  std::lock_guard lock(mutex_);
  std::optional<Instant> deadline = client_.next_deadline();
  if (const RelayUser* user = find_user(handle.user_id()); user && user->pending_since) {
    if (!deadline || *user->pending_since < *deadline) deadline = user->pending_since;
  }
  return deadline;
}

std::optional<SocketAddress> SharedTurnClient::mapped_address() const {
  std::lock_guard lock(mutex_);
  return client_.mapped_address();
}

bool SharedTurnClient::uses_stream() const {
  std::lock_guard lock(mutex_);
  return client_.settings().stream;
}

TurnState SharedTurnClient::state() const {
  std::lock_guard lock(mutex_);
  return client_.state();
}

std::optional<SocketAddress> SharedTurnClient::relayed_for_base(const SocketAddress& base) const {
  std::lock_guard lock(mutex_);
  if (client_.state() != TurnState::Allocated) return std::nullopt;
  for (const SocketAddress& relayed : client_.relayed_addresses())
    if (relayed.ip().family() == base.ip().family()) return relayed;
  return std::nullopt;
}

void SharedTurnClient::fan_out(std::optional<Instant> now) {
  std::lock_guard lock(mutex_);
  fan_out_locked(now);
}

void SharedTurnClient::fan_out_locked(std::optional<Instant> now) {
  // With no users the events are taken from the client and lost. pending_since keeps the first
  // time: undrained events from 10 and 12 leave it at 10.
  while (auto e = client_.poll_event()) {
    for (RelayUser& user : users_) {
      if (user.events.size() >= RelayUser::kMaxEvents) user.events.pop_front();
      user.events.push_back(*e);
      if (!user.pending_since) user.pending_since = now;
    }
  }
}

std::vector<RelayUser> SharedTurnClient::users() const {
  std::lock_guard lock(mutex_);
  return users_;
}

SharedTurnClient::Unwrapped SharedTurnClient::try_unwrap(std::shared_ptr<SharedTurnClient> shared) {
  // The count includes this parameter, so the caller must move its reference in; a copy kept
  // outside makes it 2 and the pointer comes back.
  if (!shared || shared.use_count() != 1) return shared;
  std::lock_guard lock(shared->mutex_);
  if (!shared->users_.empty()) return shared;
  SocketAddress server = shared->server_;
  return std::make_pair(server, std::move(shared->client_));
}

}  // namespace tovrek::nat
