#pragma once
// One TURN allocation shared by several holders: the stack hands an allocated
// client to a call, the call's ICE agent uses it through one or more relay
// users, and the allocation is given back exactly when its last user lets go.
//
// Every operation takes the cell's own mutex for its whole length; the lock is
// never held across a call out of this cell. Lock order: the media session's
// mutex first, then this one.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-nat/turn/client.hpp"

namespace tovrek::nat {

class SharedTurnClient;

// One holder's view of the client: its own copy of the client's events and
// the peers it asked permissions for.
struct RelayUser {
  static constexpr size_t kMaxEvents = 64;
  // The peers of the current and the previous description of a stream (32
  // remote candidates each): a peer that restarts again and again cannot
  // make the client hold permissions without end.
  static constexpr size_t kMaxWantedPeers = 64;

  uint64_t id = 0;
  std::deque<TurnEvent> events{};  // the oldest is dropped when a 65th arrives
  std::vector<IpAddress> wanted_peers{};  // least recently asked first
  std::optional<Instant> pending_since{};
};

// What a relay keeps of its share. Dropping a handle that was not released
// removes its user record and nothing else: no permission is dropped and no
// Refresh is sent.
class RelayUserHandle {
 public:
  RelayUserHandle() = default;
  RelayUserHandle(std::shared_ptr<SharedTurnClient> shared, uint64_t id) : shared_(std::move(shared)), id_(id) {}
  RelayUserHandle(RelayUserHandle&& other) noexcept;
  RelayUserHandle& operator=(RelayUserHandle&& other) noexcept;
  RelayUserHandle(const RelayUserHandle&) = delete;
  RelayUserHandle& operator=(const RelayUserHandle&) = delete;
  ~RelayUserHandle() { drop(); }

  const std::shared_ptr<SharedTurnClient>& shared() const { return shared_; }
  uint64_t user_id() const { return id_; }
  bool released() const { return released_; }
  void mark_released() { released_ = true; }

  // Removes the user record (unless released) and lets go of the shared reference.
  void drop();
  // As drop, but hands the shared reference to the caller.
  std::shared_ptr<SharedTurnClient> detach();

 private:
  std::shared_ptr<SharedTurnClient> shared_;
  uint64_t id_ = 0;
  bool released_ = false;
};

class SharedTurnClient : public std::enable_shared_from_this<SharedTurnClient> {
  struct Private {};

 public:
  SharedTurnClient(Private, const SocketAddress& server, TurnClient client);

  // A new cell with no users; events still queued in the client are discarded.
  static std::shared_ptr<SharedTurnClient> create(const SocketAddress& server, TurnClient client);

  // A user with the next id, an empty queue and no wanted peers.
  RelayUserHandle add_user();
  // Gives up `handle`'s share. The last user gives the allocation back (a
  // Refresh with LIFETIME 0) when the client holds one; the other users keep
  // every peer they still want. A released handle does nothing.
  void release_user(RelayUserHandle& handle, Instant now);
  // Removes every user record with `id` and nothing else.
  void remove_user(uint64_t id);

  // The peer's IP joins the user's wanted peers (the least recently asked
  // one leaves, with its permission unless another user wants it, when 64
  // are held), and a channel is bound to it (which also asks for the
  // permission).
  void add_peer(const RelayUserHandle& handle, const SocketAddress& peer, Instant now);
  // The IP joins the user's wanted peers, and the client gets a permission
  // entry for it when it has none.
  void want_permission(const RelayUserHandle& handle, const IpAddress& peer, Instant now);

  TurnInput receive(ByteSpan bytes, Instant now);
  std::optional<TurnData> unwrap_data(ByteSpan message) const;
  Result<void, TurnSendError> send(const SocketAddress& peer, ByteSpan payload, Bytes& out);
  Result<void, TurnRequestError> allocate(Instant now);
  void handle_timeout(Instant now);
  std::optional<Bytes> poll_transmit();
  // The oldest event of the user's queue.
  std::optional<TurnEvent> take_event(const RelayUserHandle& handle);
  // The earlier of the user's pending time and the client's deadline (the
  // client's alone for an unknown user).
  std::optional<Instant> next_deadline(const RelayUserHandle& handle) const;

  const SocketAddress& server_address() const { return server_; }
  std::optional<SocketAddress> mapped_address() const;
  bool uses_stream() const;
  TurnState state() const;
  // The first relayed address of the base's family while the client is Allocated.
  std::optional<SocketAddress> relayed_for_base(const SocketAddress& base) const;

  // Any other access to the client, under the lock; the events it produces go
  // to the users (without a pending time).
  template <class F>
  decltype(auto) with_client(F&& f) {
    std::lock_guard lock(mutex_);
    struct FanOut {
      SharedTurnClient& self;
      ~FanOut() { self.fan_out_locked(std::nullopt); }
    } fan{*this};
    return std::forward<F>(f)(client_);
  }
  template <class F>
  decltype(auto) inspect(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(client_);
  }

  // Moves the client's events into every user's queue.
  void fan_out(std::optional<Instant> now);

  // A copy of the users, for inspection.
  std::vector<RelayUser> users() const;

  // The client with its server address when no other holder has a reference
  // and no user is left; otherwise the reference comes back.
  using Unwrapped = std::variant<std::pair<SocketAddress, TurnClient>, std::shared_ptr<SharedTurnClient>>;
  static Unwrapped try_unwrap(std::shared_ptr<SharedTurnClient> shared);

 private:
  void fan_out_locked(std::optional<Instant> now);
  void want_peer_locked(RelayUser& user, const IpAddress& peer, Instant now);
  bool wanted_by_others_locked(uint64_t id, const IpAddress& peer) const;
  RelayUser* find_user(uint64_t id);
  const RelayUser* find_user(uint64_t id) const;

  mutable std::mutex mutex_;
  TurnClient client_;
  std::vector<RelayUser> users_;
  SocketAddress server_;
  uint64_t next_user_id_ = 0;
};

}  // namespace tovrek::nat
