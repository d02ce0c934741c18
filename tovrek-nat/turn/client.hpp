#pragma once
// The client side of one TURN allocation (RFC 8656) with long-term credentials
// (RFC 8489): Allocate with its challenge round, refreshes, permissions,
// channel bindings and relayed data, over UDP or a stream the host carries.
//
// Like every engine here it owns no socket, clock or thread. Before any call
// that may send, the owner tops the transaction-ID pool up to 8; after it, the
// owner drains poll_transmit (to the server) and poll_event; it calls
// handle_timeout once next_deadline has passed.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-nat/stun/attributes.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/turn/errors.hpp"
#include "tovrek-nat/turn/events.hpp"
#include "tovrek-nat/turn/stream.hpp"

namespace tovrek::nat {

namespace turn_method {
inline constexpr uint16_t Allocate = 0x003;
inline constexpr uint16_t Refresh = 0x004;
inline constexpr uint16_t Send = 0x006;
inline constexpr uint16_t Data = 0x007;
inline constexpr uint16_t CreatePermission = 0x008;
inline constexpr uint16_t ChannelBind = 0x009;
}  // namespace turn_method

enum class EvenPortOption : uint8_t { None, ReserveClear, ReserveSet };
enum class AddressFamilyOption : uint8_t { None, Ipv4, Ipv6, Ipv4AndIpv6 };

struct TurnSettings {
  bool stream = false;
  // Without a username no challenge can be answered. Both are wiped when dropped.
  std::optional<SecretBytes> username;
  SecretBytes password;
  std::optional<Bytes> software;
  Duration rto = Duration::from_millis(500);
  Duration stream_wait = Duration::from_millis(39500);
  std::optional<Duration> requested_lifetime;
  uint32_t rc = 7;
  uint32_t rm = 16;
  bool fingerprint = true;
  bool dont_fragment = false;
  EvenPortOption even_port = EvenPortOption::None;
  std::optional<std::array<uint8_t, 8>> reservation_token;
  AddressFamilyOption address_family = AddressFamilyOption::None;
};

struct TurnRequest {
  enum class Kind : uint8_t { Allocate, Refresh, CreatePermission, ChannelBind };
  Kind kind = Kind::Allocate;
  std::optional<uint32_t> lifetime{};  // Refresh
  std::vector<IpAddress> addresses{};  // CreatePermission
  uint16_t channel = 0;              // ChannelBind
  SocketAddress peer{};                // ChannelBind
  uint16_t method() const;
};

struct TurnTransaction {
  TurnRequest request{};
  TransactionId id{};
  Bytes bytes{};
  Instant deadline{};
  uint32_t sends = 0;
  uint32_t challenges = 0;
  std::vector<Bytes> nonces_tried{};
  bool sent_with_key = false;
  bool integrity_failed = false;
  bool reissue_pending = false;
};

struct TurnPermission {
  Instant refresh_at{};
  std::optional<Instant> expiry{};
  IpAddress address;
};

struct TurnChannel {
  Instant refresh_at{};
  std::optional<Instant> expiry{};
  SocketAddress peer{};
  uint16_t channel = 0;
};

struct ChannelHold {
  Instant until{};
  SocketAddress peer{};
  uint16_t channel = 0;
};

// The data of a ChannelData message or Data indication.
struct TurnData {
  SocketAddress peer{};
  size_t offset = 0;
  size_t length = 0;
  bool operator==(const TurnData&) const = default;
};

class TurnClient {
 public:
  static constexpr size_t kPoolSize = 8;

  explicit TurnClient(TurnSettings settings);
  TurnClient(TurnClient&&) noexcept = default;
  TurnClient& operator=(TurnClient&&) noexcept = default;

  void push_transaction_id(const TransactionId& id);
  size_t transaction_id_room() const { return kPoolSize - pool_.size(); }

  Result<void, TurnRequestError> allocate(Instant now);
  Result<void, TurnRequestError> release(Instant now);
  void close();
  TurnInput receive(ByteSpan message, Instant now);
  std::optional<Bytes> poll_transmit();
  std::optional<TurnEvent> poll_event();
  std::optional<Instant> next_deadline() const;
  void handle_timeout(Instant now);

  // Permissions, channels and relayed data.
  void want_permission(const IpAddress& address, Instant now);
  std::optional<uint16_t> bind_channel(const SocketAddress& peer, Instant now);
  void drop_peer(const IpAddress& address, Instant now);
  Result<void, TurnSendError> send(const SocketAddress& peer, ByteSpan payload, Bytes& out);
  std::optional<TurnData> unwrap_data(ByteSpan message) const;
  bool has_live_permission(const IpAddress& address) const;

  // A host-carried stream.
  void stream_receive(ByteSpan bytes);
  // Empties `out`, then: none (no complete message), the framing error (the
  // client is closed), or what `receive` made of the next message, which is
  // copied into `out` (Data ranges refer to it).
  Result<std::optional<TurnInput>, TurnStreamError> process_stream(Bytes& out, Instant now);
  void stream_closed();

  TurnState state() const { return state_; }
  const TurnSettings& settings() const { return settings_; }
  const std::vector<SocketAddress>& relayed_addresses() const { return relayed_; }
  const std::optional<SocketAddress>& mapped_address() const { return mapped_; }
  const std::optional<std::array<uint8_t, 8>>& reservation_token() const { return reservation_token_; }
  std::optional<Instant> refresh_deadline() const { return refresh_deadline_; }
  const std::optional<LongTermKey>& key() const { return key_; }
  std::optional<PasswordAlgorithm> password_algorithm() const { return algorithm_; }
  ByteSpan realm() const { return realm_; }
  ByteSpan nonce() const { return nonce_; }
  bool dont_fragment_usable() const { return df_usable_; }
  bool options_dropped() const { return options_dropped_; }
  bool dont_fragment_refused() const { return df_refused_; }
  const std::vector<TurnTransaction>& transactions() const { return transactions_; }
  const std::vector<TurnPermission>& permissions() const { return permissions_; }
  const std::vector<TurnChannel>& channels() const { return channels_; }
  const std::vector<ChannelHold>& holds() const { return holds_; }
  // Peers given up while a CreatePermission naming them was in flight; the
  // grant that answers it is not recorded.
  const std::vector<IpAddress>& dropped_peers() const { return dropped_; }
  const TurnStreamBuffer& stream_buffer() const { return stream_buffer_; }
  // The agent cuts messages out itself when a host-carried stream feeds it.
  TurnStreamBuffer& stream_buffer() { return stream_buffer_; }

  // The request as it would be written now with this transaction ID.
  Result<Bytes, StunWriteError> write_request(const TurnRequest& request, const TransactionId& id) const;

 private:
  Result<void, TurnRequestError> send_request(TurnRequest request, Instant now);
  void schedule_retransmission(TurnTransaction& t, Instant now) const;
  void reissue(const TransactionId& id, Instant now);
  TurnTransaction* find_transaction(const TransactionId& id);
  TurnTransaction take_transaction(const TransactionId& id);
  void fail_transaction(const TransactionId& id, TurnClientError error, Instant now);
  void request_failed(const TurnRequest& request, TurnClientError error, Instant now);
  void handle_challenge(const TransactionId& id, const StunMessage& m, uint16_t code, Instant now);
  void handle_success(const TransactionId& id, const StunMessage& m, Instant now);
  void handle_error_response(const TransactionId& id, const StunMessage& m, uint16_t code, Instant now);
  void shut_down();
  void fail(TurnClientError error);
  void push_event(TurnEvent e) { events_.push_back(std::move(e)); }
  void maintain(Instant now);
  void permission_granted(const IpAddress& address, Instant now);
  bool refresh_in_flight() const;
  bool permission_in_flight(const IpAddress& address) const;
  // Drops from the dropped list every address no CreatePermission in flight names.
  void forget_settled_drops();
  bool channel_in_flight(uint16_t channel) const;
  TurnInput inspect_data(ByteSpan message) const;
  TurnInput inspect_channel_data(ByteSpan message) const;
  TurnInput inspect_indication(const StunMessage& m) const;

  TurnSettings settings_;
  TurnState state_ = TurnState::Idle;
  std::deque<TransactionId> pool_;
  std::deque<Bytes> outgoing_;
  std::deque<TurnEvent> events_;
  Bytes realm_;
  Bytes nonce_;
  std::optional<Bytes> password_algorithms_;
  std::optional<PasswordAlgorithm> algorithm_;
  std::optional<LongTermKey> key_;
  std::vector<TurnTransaction> transactions_;
  std::vector<SocketAddress> relayed_;
  std::optional<SocketAddress> mapped_;
  std::optional<Instant> refresh_deadline_;
  std::optional<std::array<uint8_t, 8>> reservation_token_;
  bool options_dropped_ = false;
  bool df_refused_ = false;
  bool df_usable_ = false;
  std::vector<TurnPermission> permissions_;
  std::vector<TurnChannel> channels_;
  std::vector<ChannelHold> holds_;
  std::vector<IpAddress> dropped_;
  TurnStreamBuffer stream_buffer_;
};

}  // namespace tovrek::nat
