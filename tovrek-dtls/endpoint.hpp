#pragma once
// One call's DTLS 1.2 endpoint for DTLS-SRTP. It owns no socket, clock or
// thread: every entry takes the caller's time, and results leave through two
// first-in first-out queues (datagrams to send, events) that the caller
// drains. Once created, nothing is returned as an error: failures arrive as
// Failed events.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-crypto/entropy.hpp"
#include "tovrek-crypto/p256.hpp"
#include "tovrek-dtls/error.hpp"
#include "tovrek-dtls/fingerprint.hpp"
#include "tovrek-dtls/peer_certificate.hpp"
#include "tovrek-dtls/handshake/fragment.hpp"
#include "tovrek-dtls/handshake/key_schedule.hpp"
#include "tovrek-dtls/handshake/messages.hpp"
#include "tovrek-dtls/handshake/reassembly.hpp"
#include "tovrek-dtls/record.hpp"

namespace tovrek::dtls {

enum class HandshakeRole : uint8_t { Client = 0, Server = 1 };
enum class EndpointState : uint8_t { Handshaking = 0, Connected = 1, Failed = 2, Closed = 3 };

std::string to_string(const HandshakeRole& r);
std::string to_string(const EndpointState& s);

struct DtlsConfig {
  Bytes certificate;
  std::vector<Fingerprint> fingerprints;
  std::vector<uint16_t> srtp_profiles{8, 7, 1, 2};
  Duration initial_timeout = Duration::from_secs(1);
  Duration max_timeout = Duration::from_secs(60);
  uint32_t max_retransmissions = 6;
  crypto::P256PrivateKey private_key;
  size_t mtu = 1200;
  size_t max_message_length = 16384;
  size_t max_fragment_ranges = 32;
  size_t reassembly_budget = 32768;
  uint16_t message_window = 8;
  HandshakeRole role = HandshakeRole::Client;
  bool cookie_exchange = true;

  // Every default, with the given role, certificate, key and fingerprints.
  static DtlsConfig make(HandshakeRole role, Bytes certificate, crypto::P256PrivateKey private_key,
                         std::vector<Fingerprint> fingerprints);
};

DtlsResult<DtlsConfig> check_dtls_config(DtlsConfig config);

struct KeyedEvent {
  SrtpKeyingMaterial material;
  HandshakeRole role;
};
struct ApplicationDataEvent {
  Bytes data;
};
struct FailedEvent {
  DtlsFailure failure;
};
struct ClosedEvent {};

using DtlsEvent = std::variant<KeyedEvent, ApplicationDataEvent, FailedEvent, ClosedEvent>;

// One stored flight entry: a handshake message, or the ChangeCipherSpec marker.
struct FlightEntry {
  bool change_cipher_spec = false;
  uint8_t msg_type = 0;
  uint16_t message_seq = 0;
  Bytes body;
};
using Flight = std::vector<FlightEntry>;

enum class ServerState : uint8_t {
  AwaitClientHello,
  AwaitCertificate,
  AwaitClientKeyExchange,
  AwaitCertificateVerify,
  AwaitFinished,
};
enum class ClientState : uint8_t {
  AwaitServerHello,
  AwaitCertificate,
  AwaitServerKeyExchange,
  AwaitCertificateRequest,
  AwaitServerHelloDone,
  AwaitFinished,
  Done,
};

struct ClientRoleData {
  ClientHello hello;  // kept to be re-sent with a cookie
  std::optional<crypto::P256PrivateKey> ephemeral;
  ClientState state = ClientState::AwaitServerHello;
  uint8_t hello_verify_count = 0;
  // What the server's messages taught, from the ServerHello on.
  std::array<uint8_t, 32> server_random{};
  uint16_t suite = 0;
  uint16_t profile = 0;
  std::optional<PeerPublicKey> peer_key;
  Bytes server_point;
  // In AwaitFinished.
  MasterSecret master;
  std::array<uint8_t, 12> expected_finished{};
};
struct ServerRoleData {
  std::array<uint8_t, 32> random{};
  std::optional<crypto::P256PrivateKey> ephemeral;
  SecretArray<32> cookie_secret;
  ServerState state = ServerState::AwaitClientHello;
  // From the accepted ClientHello on.
  std::array<uint8_t, 32> client_random{};
  uint16_t profile = 0;
  std::optional<PeerPublicKey> peer_key;
  MasterSecret master;
};

// The server's stateless cookie (HMAC-SHA-256 under the cookie secret) over
// the client identity and the hello's version, random, session_id, suites and
// compression methods. The endpoint uses the client's transport address as the
// identity when its caller gives one.
DtlsResult<std::array<uint8_t, 32>> make_cookie(const SecretArray<32>& cookie_secret, ByteSpan client_identity,
                                                const ClientHello& hello);
bool check_cookie(const SecretArray<32>& cookie_secret, ByteSpan client_identity, const ClientHello& hello);
// The identity bytes of a transport address: family (4 or 6), address, port.
Bytes client_identity_of(const SocketAddress& address);

class DtlsEndpoint {
 public:
  // Builds and checks the configuration and prepares the role; the hello
  // random, the ephemeral key and the cookie secret are draws of generator.
  static DtlsResult<std::unique_ptr<DtlsEndpoint>> create(HandshakeRole role, Bytes certificate,
                                                          crypto::P256PrivateKey private_key,
                                                          std::vector<Fingerprint> fingerprints,
                                                          std::vector<uint16_t> srtp_profiles,
                                                          crypto::Entropy& generator);
  static DtlsResult<std::unique_ptr<DtlsEndpoint>> create(DtlsConfig config, crypto::Entropy& generator);

  // Client only: sends the ClientHello flight and arms the timer.
  Result<void, DtlsFailure> start(Instant now);
  void receive(ByteSpan datagram, Instant now);
  // The same for a datagram that came from source: a server binds its cookie
  // to that address, so a hello only passes from where the cookie was sent.
  void receive(ByteSpan datagram, const SocketAddress& source, Instant now);
  std::optional<Bytes> poll_transmit();
  std::optional<DtlsEvent> poll_event();
  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout() const { return deadline_; }
  void close();

  EndpointState state() const { return state_; }
  HandshakeRole role() const { return config_.role; }
  // A server that has taken no hello yet: everything it sent was stateless.
  bool awaiting_hello() const { return state_ == EndpointState::Handshaking && server_awaiting_client_hello(); }
  // Server only: takes another server's cookie secret, so a cookie either
  // one handed out passes at both.
  void take_cookie_secret_of(const DtlsEndpoint& other);
  const DtlsConfig& config() const { return config_; }

 private:
  DtlsEndpoint(DtlsConfig config);

  // ---- the handshake context the roles drive ----
  DtlsResult<FlightEntry> build_handshake_message(uint8_t msg_type, ByteSpan body);
  Result<void, DtlsFailure> send_flight(Flight flight, bool arm_timer, Instant now);
  Result<void, DtlsFailure> transmit_flight(Instant now);
  void fail_handshake(DtlsFailure failure);
  void send_alert(uint8_t level, uint8_t description);
  Result<void, DtlsFailure> derive_key_block(const MasterSecret& master);
  Result<void, DtlsFailure> finish_keys(const MasterSecret& master, uint16_t profile);
  void restart_transcript() { transcript_ = Sha256Hasher(); }

  void handle_protected_record(const RecordHeader& record, Instant now);
  void handle_alert(uint8_t level, uint8_t description);
  void handle_handshake_record(uint16_t epoch, uint64_t record_sequence, ByteSpan fragment, Instant now);
  void process_handshake_messages(Instant now);
  void resend_if_due(Instant now);
  void enter_terminal(EndpointState state);

  // The role hooks: the client and server handshakes.
  bool server_awaiting_client_hello() const;
  bool awaiting_only_finished() const;
  void server_accept_client_hello(const HandshakeFragment& fragment, uint16_t epoch, uint64_t record_sequence,
                                  Instant now);
  void server_whole_client_hello(const HandshakeFragment& fragment, uint64_t record_sequence, Instant now);
  void handle_role_message(const PendingMessage& message, HandshakeMessage parsed, Instant now);
  void client_message(ClientRoleData& c, const PendingMessage& message, HandshakeMessage& parsed, Instant now);
  void server_message(ServerRoleData& s, const PendingMessage& message, HandshakeMessage& parsed, Instant now);
  Result<void, DtlsFailure> client_second_flight(ClientRoleData& c, Instant now);
  Result<void, DtlsFailure> server_flight(ServerRoleData& s, const ClientHello& hello, Instant now);
  void send_hello_verify_request(ServerRoleData& s, const ClientHello& hello, uint16_t message_seq,
                                 uint64_t record_sequence);
  void receive_records(ByteSpan datagram, Instant now);

  DtlsConfig config_;
  EndpointState state_ = EndpointState::Handshaking;
  RecordLayer records_;
  std::deque<DtlsEvent> events_;
  // timer
  Duration current_timeout_;
  std::optional<Instant> deadline_;
  uint32_t expiries_ = 0;
  std::optional<Instant> last_transmit_;
  // handshake
  ReassemblyBuffer reassembly_;
  Flight flight_;
  uint16_t flight_mark_ = 0;
  Sha256Hasher transcript_;
  std::array<uint8_t, 32> hello_random_{};
  std::variant<ClientRoleData, ServerRoleData> role_;
  uint16_t next_send_seq_ = 0;
  // The cookie's client identity for the datagram being received.
  Bytes client_identity_;

  friend struct DtlsEndpointTestAccess;
};

}  // namespace tovrek::dtls
