#pragma once
// What a stack is made from: the host's TovrekStackConfig checked field by
// field, each refusal naming its field, and turned into the settings the
// agent, the engine and the log start from.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-audio/audio_backend.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/config.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek/engine/rtp_port_pool.hpp"
#include "tovrek/engine/turn_relays.hpp"
#include "tovrek/session/media_settings.hpp"

namespace tovrek::ffi {

inline constexpr size_t kSeedBytes = 32;

// The relay of a stack that asks STUN. The credential stays wiping.
struct TurnSettings {
  SocketAddress server;
  SecretBytes username;
  SecretBytes password;
  engine::TurnTransport transport = engine::TurnTransport::Udp;
};

// What a stack created with TOVREK_NAT_STUN asks and relays through.
struct NatSettings {
  SocketAddress stun_server;
  std::vector<SocketAddress> stun_fallbacks;
  std::optional<TurnSettings> turn;
};

// The slowest device rate a 20 ms slice holds a sample of.
inline constexpr uint32_t kLowestDeviceRateHz = 50;

// What a device-mode stack builds its audio engine from.
struct AudioDeviceSettings {
  // The platform's, made when the fields were read; the engine takes it.
  std::unique_ptr<audio::AudioBackend> backend;
  TovrekAudioTransmitCallback transmit_callback = nullptr;
  void* transmit_user_data = nullptr;
  uint64_t probe_ms = 0;        // 0: 3 s
  uint32_t device_rate_hz = 0;  // 0: 48000
  bool manual_activation = false;
};

struct StackSettings {
  TovrekEventCallback event_callback = nullptr;
  void* event_user_data = nullptr;
  core::Transport transport = core::Transport::Udp;
  SocketAddress bind_address;
  std::optional<std::string> user_agent;
  SecretBytes entropy;
  SecretBytes media_seed;
  core::EndpointConfig endpoint;  // timers, limits, path and datagram settings
  session::MediaSettings media;
  bool stall_watchdog = true;
  Duration stall_threshold = Duration::from_secs(10);
  uint64_t media_clock_unix_seconds = 0;
  uint8_t srtp = 0;
  uint8_t ice = 0;
  uint8_t dtmf_detection = 0;
  uint8_t held_audio = 0;
  bool silence_suppression = false;
  std::optional<engine::RtpPortRange> rtp_ports;
  // None without TOVREK_NAT_STUN.
  std::optional<NatSettings> nat;
  SecretBytes pseudonym_key;
  bool pseudonym_salted = false;  // the key came from the host's salt
  bool system_echo_cancellation = true;
  // Present in device mode only.
  std::optional<AudioDeviceSettings> audio_device;
  bool diagnostic_trace = false;
  bool referrals = false;
  // None when the registrar keep-alives are off.
  std::optional<Duration> registrar_keepalive = Duration::from_secs(25);
};

// Comma-separated names, each trimmed; a stray comma or a name twice
// (ASCII case ignored) is refused naming `field`.
Result<std::vector<std::string_view>, ApiError> parse_codec_list(std::string_view text, std::string_view field);
// Suites in preference order; an unknown or repeated suite is refused.
Result<std::vector<core::SrtpSuite>, ApiError> parse_srtp_suites(std::string_view text, std::string_view field);

// Comma-separated host:port addresses, each trimmed; the first that is not
// one is refused naming `field` and its index.
Result<std::vector<SocketAddress>, ApiError> read_address_list(std::string_view text, std::string_view field);

// The config read as a versioned struct, its fields checked in a fixed
// order; the first refusal ends the reading and nothing is kept.
Result<StackSettings, ApiError> read_stack_config(const TovrekStackConfig* config);

}  // namespace tovrek::ffi
