/*
 * Turns the C configuration a host passes into checked StackSettings, or into the first refusal
 * met, with a message saying what was wrong. read_stack_config works on its own copy of the struct
 * and takes the fields in a fixed order, leaving timers, ports, NAT and audio to helpers that
 * check related fields against one another. In many fields zero stands for a default, resolved
 * here or left to the settings' own. The media settings are put together late from parts checked
 * earlier. No state is kept between calls.
 */
#include "tovrek-ffi/handle/stack_config.hpp"

#include <algorithm>
#include <array>

#include "tovrek-audio/platform_backend.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-diag/redact/pseudonym.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ua/error.hpp"

namespace tovrek::ffi {
namespace {

constexpr uint32_t kLowestPathMtu = 576;       // RFC 791
// 65535 bytes of IPv4 packet less 20 of IP header and 8 of UDP header leave 65507.
constexpr uint32_t kLargestUdpPayload = 65507;

ApiError config_refusal(std::string message) { return ApiError(TovrekStatus::InvalidArgument, std::move(message)); }

// Blanks here are spaces and tabs; a line break stays part of the entry. The result is a view into
// the caller's text.
std::string_view trim_list_entry(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Gives at least one entry and keeps empty ones for the callers to judge: an empty text gives one
// empty entry, and "a, b," gives a, b and an empty one. The entries are views, so they last as
// long as the text behind them.
std::vector<std::string_view> split_at_commas(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = text.find(',');
    // Without a comma, substr runs to the end, so the last entry is stored before the loop leaves.
    out.push_back(trim_list_entry(text.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// On, off or the field's default.
Result<bool, ApiError> read_toggle(uint32_t value, std::string_view field, bool default_on) {
  if (value > 2) {
    return make_unexpected(
        config_refusal(fmt::format("{} is {}, and a setting is 0 for the default, 1 for on or 2 for off", field, value)));
  }
  // The default applies to 0 alone, which is also what a zeroed struct holds; 1 gives true and 2
  // gives false whatever the default is.
  return value == 0 ? default_on : value == 1;
}

Result<SecretBytes, ApiError> read_seed(const uint8_t* pointer, size_t length, std::string_view field) {
  auto bytes = read_bytes_argument(pointer, length, field);
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  // A seed left out counts as 0 bytes and gets the same refusal as one of the wrong length, so the
  // bytes are dereferenced below once their length is known to fit.
  size_t got = *bytes ? (*bytes)->size() : 0;
  if (got != kSeedBytes) {
    return make_unexpected(config_refusal(fmt::format(
        "{} is {} bytes and a stack needs exactly {}, from the platform's own generator", field, got, kSeedBytes)));
  }
  return SecretBytes(**bytes);
}

// The enum's number is the index, so the names have to keep the enum's order, and a transport
// added there needs a name here.
std::string_view config_transport_name(core::Transport t) {
  static constexpr std::array<std::string_view, 5> kNames{"UDP", "TCP", "TLS", "WS", "WSS"};
  return kNames[static_cast<size_t>(t)];
}

// T2 and T4 are refused on a transport other than UDP, while T1 is not. timers is written once the
// checks have passed, so a refusal leaves the caller's values alone.
Result<void, ApiError> read_timers(const TovrekStackConfig& c, core::Transport transport, core::Timers& timers) {
  if (transport != core::Transport::Udp) {
    for (auto [field, value] : {std::pair<std::string_view, uint64_t>{"timer_t2_ms", c.timer_t2_ms},
                                std::pair<std::string_view, uint64_t>{"timer_t4_ms", c.timer_t4_ms}}) {
      if (value != 0) {
        return make_unexpected(config_refusal(fmt::format(
            "{} is {} and this stack speaks {}, which retransmits nothing, so the timer it paces is never armed",
            field, value, config_transport_name(transport))));
      }
    }
  }
  // Defaults are filled in before the comparison, so one field can be refused against the default
  // of another: timer_t1_ms 5000 alone fails against T2's 4000, and timer_t2_ms 400 alone fails
  // against T1's 500. Equal values pass.
  uint64_t t1 = c.timer_t1_ms != 0 ? c.timer_t1_ms : 500;
  uint64_t t2 = c.timer_t2_ms != 0 ? c.timer_t2_ms : 4000;
  uint64_t t4 = c.timer_t4_ms != 0 ? c.timer_t4_ms : 5000;
  if (t2 < t1) {
    return make_unexpected(config_refusal(
        fmt::format("timer_t2_ms is {} and timer_t1_ms is {}, and T2 caps the interval T1 doubles from, so a T2 "
                    "below it is a T1 nothing would ever use",
                    t2, t1)));
  }
  timers = core::Timers{Duration::from_millis(t1), Duration::from_millis(t2), Duration::from_millis(t4)};
  return {};
}

// Two zeros give an empty optional, meaning that no range was asked for; one zero is half a range
// and is refused. Whatever else a range must satisfy is left to RtpPortRange::make.
Result<std::optional<engine::RtpPortRange>, ApiError> read_rtp_ports(uint32_t min, uint32_t max) {
  if (min == 0 && max == 0) return std::optional<engine::RtpPortRange>();
  if (min == 0 || max == 0) {
    return make_unexpected(config_refusal(fmt::format(
        "rtp_port_min is {} and rtp_port_max is {}: a range needs both ends, or neither for none", min, max)));
  }
  for (auto [field, value] : {std::pair<std::string_view, uint32_t>{"rtp_port_min", min},
                              std::pair<std::string_view, uint32_t>{"rtp_port_max", max}}) {
    // The limit has to be checked before the cast to 16 bits, which would turn 65537 into port 1.
    if (value > 65535) return make_unexpected(config_refusal(fmt::format("{} is {}, and a port is at most 65535", field, value)));
  }
  auto range = engine::RtpPortRange::make(static_cast<uint16_t>(min), static_cast<uint16_t>(max));
  if (!range) return make_unexpected(config_refusal(to_string(range.error())));
  return std::optional<engine::RtpPortRange>(*range);
}

// STUN first (server, fallbacks, nat), then TURN, which only a stack that
// asks STUN may have: its relays are made on the sockets STUN maps.
Result<std::optional<NatSettings>, ApiError> read_nat(const TovrekStackConfig& c) {
  auto fallbacks = read_text_argument(c.stun_fallbacks, c.stun_fallbacks_len, "stun_fallbacks");
  if (!fallbacks) return make_unexpected(std::move(fallbacks.error()));
  NatSettings nat;
  // The fallbacks are parsed first, so a malformed list is refused as such even when stun_server
  // is missing too.
  if (*fallbacks) {
    auto list = read_address_list(**fallbacks, "stun_fallbacks");
    if (!list) return make_unexpected(std::move(list.error()));
    nat.stun_fallbacks = std::move(*list);
  }
  auto server = read_text_argument(c.stun_server, c.stun_server_len, "stun_server");
  if (!server) return make_unexpected(std::move(server.error()));
  auto nat_refusal = [&] {
    return config_refusal(fmt::format("nat is {}, and nat is 0 for the default, 1 for off or 2 for STUN", c.nat));
  };
  // Without a server, nat may be 0 or 1, and both leave the stack without STUN; 2 asks for STUN
  // and is refused for want of a server.
  if (!*server) {
    if (!nat.stun_fallbacks.empty()) {
      return make_unexpected(config_refusal(
          "stun_fallbacks names servers to turn to and stun_server names none to turn from: the first server goes in "
          "stun_server"));
    }
    if (c.nat > 2) return make_unexpected(nat_refusal());
    if (c.nat == TOVREK_NAT_STUN) return make_unexpected(config_refusal("nat is TOVREK_NAT_STUN and stun_server names no server to ask"));
  } else {
    if (c.nat > 2) return make_unexpected(nat_refusal());
    // A server needs nat set to STUN explicitly: 0, the default, is refused just as 1 is, so a
    // server address is not silently left unused.
    if (c.nat != TOVREK_NAT_STUN) {
      return make_unexpected(config_refusal(
          "stun_server names a server and nat does not ask one: set nat to TOVREK_NAT_STUN, or leave stun_server out"));
    }
    auto parsed = SocketAddress::parse(**server);
    if (!parsed) {
      return make_unexpected(config_refusal(fmt::format(
          "stun_server is {}, which is not an address and a port; resolving a name is the application's, as it is "
          "for registrar_address",
          quoted(**server))));
    }
    nat.stun_server = *parsed;
  }

  auto turn = read_text_argument(c.turn_server, c.turn_server_len, "turn_server");
  if (!turn) return make_unexpected(std::move(turn.error()));
  auto user = read_text_argument(c.turn_username, c.turn_username_len, "turn_username");
  if (!user) return make_unexpected(std::move(user.error()));
  auto password = read_bytes_argument(c.turn_password, c.turn_password_len, "turn_password");
  if (!password) return make_unexpected(std::move(password.error()));
  if (c.turn_transport > 3) {
    return make_unexpected(config_refusal(fmt::format(
        "turn_transport is {}, and a TURN server is reached over TOVREK_TRANSPORT_UDP, TOVREK_TRANSPORT_TCP or "
        "TOVREK_TRANSPORT_TLS (RFC 8656 §3.1), or zero for UDP",
        c.turn_transport)));
  }
  if (!*turn) {
    // One of the three being set is enough for the refusal, so a forgotten turn_server does not
    // pass as a stack without a relay.
    if (*user || *password || c.turn_transport != 0) {
      return make_unexpected(
          config_refusal("turn_username, turn_password or turn_transport is set and turn_server names no server to use them "
                  "with"));
    }
    // With neither server named the optional is empty; with STUN alone the settings go out with no
    // TURN server filled in.
    if (!*server) return std::optional<NatSettings>();
    return std::optional<NatSettings>(std::move(nat));
  }
  // This also makes sure that stun_server was given, since the branches above let TOVREK_NAT_STUN
  // through with a server alone.
  if (c.nat != TOVREK_NAT_STUN) {
    return make_unexpected(config_refusal(
        "turn_server names a server and nat is not TOVREK_NAT_STUN: a relay is allocated for the media sockets "
        "tovrek_stack_nat_map names, which is TOVREK_NAT_STUN's"));
  }
  auto turn_address = SocketAddress::parse(**turn);
  if (!turn_address) {
    return make_unexpected(config_refusal(fmt::format(
        "turn_server is {}, which is not an address and a port; resolving a name is the application's, as it is for "
        "stun_server",
        quoted(**turn))));
  }
  // The order of the tests matters: the password is dereferenced for the UTF-8 check after both
  // credentials are known to be present.
  if (!*user || !*password || !is_utf8(std::string_view(reinterpret_cast<const char*>((*password)->data()), (*password)->size()))) {
    return make_unexpected(config_refusal(
        "turn_server needs turn_username and turn_password, the password as UTF-8: a TURN server that relays for "
        "anyone is one somebody else is already using"));
  }
  // 0 and TOVREK_TRANSPORT_UDP both fall through to Udp; numbers above 3 were refused earlier.
  engine::TurnTransport transport = c.turn_transport == TOVREK_TRANSPORT_TCP   ? engine::TurnTransport::Tcp
                                    : c.turn_transport == TOVREK_TRANSPORT_TLS ? engine::TurnTransport::Tls
                                                                               : engine::TurnTransport::Udp;
  nat.turn = TurnSettings{*turn_address, SecretBytes(as_bytes(**user)), SecretBytes(**password), transport};
  return std::optional<NatSettings>(std::move(nat));
}

Result<std::optional<AudioDeviceSettings>, ApiError> read_audio(const TovrekStackConfig& c) {
  if (c.audio > 1) {
    return make_unexpected(config_refusal(
        fmt::format("audio is {}, and a stack is TOVREK_AUDIO_APPLICATION or TOVREK_AUDIO_DEVICE", c.audio)));
  }
  // In application mode the audio fields below are not looked at, so whatever they hold is
  // accepted.
  if (c.audio != TOVREK_AUDIO_DEVICE) return std::optional<AudioDeviceSettings>{};
  if (c.audio_activation > 1) {
    return make_unexpected(config_refusal(fmt::format("audio_activation is {}, which names no activation", c.audio_activation)));
  }
  if (c.audio_transmit_callback == nullptr) {
    return make_unexpected(config_refusal(
        "a stack in device mode needs an audio_transmit_callback: the packets the engine encodes have to leave from "
        "the application's socket"));
  }
  // The pump moves 20 ms slices: below 50 Hz a slice holds no sample and the pump would spin.
  if (c.audio_device_rate_hz != 0 && c.audio_device_rate_hz < kLowestDeviceRateHz) {
    return make_unexpected(config_refusal(fmt::format(
        "audio_device_rate_hz is {}, and below {} Hz a 20 ms slice of the devices holds no sample",
        c.audio_device_rate_hz, kLowestDeviceRateHz)));
  }
  AudioDeviceSettings audio;
  // The backend is asked for after the field checks, so a faulty field is told as InvalidArgument
  // even on a platform with no backend, where a valid configuration gets NotSupported.
  audio.backend = audio::platform_backend();
  if (!audio.backend) {
    return make_unexpected(ApiError(
        TovrekStatus::NotSupported,
        "this build has no audio backend for this platform: pump the frames from the application, as "
        "TOVREK_FEATURE_AUDIO_DEVICE says"));
  }
  audio.manual_activation = c.audio_activation == TOVREK_AUDIO_ACTIVATION_MANUAL;
  audio.transmit_callback = c.audio_transmit_callback;
  audio.transmit_user_data = c.audio_transmit_user_data;
  audio.probe_ms = c.audio_probe_ms;
  audio.device_rate_hz = c.audio_device_rate_hz;
  return std::optional<AudioDeviceSettings>(std::move(audio));
}

}  // namespace

// Keeps the order given and stops at the first entry that does not parse. Entries count from 0 in
// the message: in a list of three whose second is bad, the refusal names entry 1.
Result<std::vector<SocketAddress>, ApiError> read_address_list(std::string_view text, std::string_view field) {
  std::vector<SocketAddress> out;
  size_t index = 0;
  for (std::string_view entry : split_at_commas(text)) {
    auto address = SocketAddress::parse(entry);
    if (!address) {
      return make_unexpected(config_refusal(fmt::format(
          "{} entry {} is {}, which is not an address and a port; the list is host:port addresses separated by "
          "commas, and resolving a name is the application's",
          field, index, quoted(entry))));
    }
    out.push_back(*address);
    ++index;
  }
  return out;
}

// Checks the shape of the list, not whether a codec exists. "PCMU,,PCMA" is refused for position
// 1, counted from 0, and "PCMU,pcmu" as a duplicate, because names are compared without regard to
// ASCII case. The returned views point into text, which has to outlive them.
Result<std::vector<std::string_view>, ApiError> parse_codec_list(std::string_view text, std::string_view field) {
  std::vector<std::string_view> names = split_at_commas(text);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) {
      return make_unexpected(
          config_refusal(fmt::format("{} names nothing at position {}, so the list has a stray comma", field, i)));
    }
  }
  for (size_t i = 1; i < names.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (ascii_iequals(names[i], names[j])) {
        return make_unexpected(
            config_refusal(fmt::format("{} names {} twice, and an offer lists each format once", field, names[i])));
      }
    }
  }
  return names;
}

// The suites keep the host's order, which set_srtp_suite_order later applies to the media
// settings. An empty text gives one empty entry and is refused as an unknown name.
Result<std::vector<core::SrtpSuite>, ApiError> parse_srtp_suites(std::string_view text, std::string_view field) {
  static constexpr std::array<std::string_view, 7> kSuites{
      "AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32", "F8_128_HMAC_SHA1_80", "AES_256_CM_HMAC_SHA1_80",
      "AES_256_CM_HMAC_SHA1_32", "AEAD_AES_128_GCM",        "AEAD_AES_256_GCM"};
  std::vector<core::SrtpSuite> suites;
  std::vector<std::string_view> seen;
  for (std::string_view entry : split_at_commas(text)) {
    auto suite = core::srtp_suite_from_name(entry);
    // There are two gates: the name has to be spelled exactly as in kSuites, case included, and
    // the core has to know it. A suite added to the core stays refused until it is listed here as
    // well.
    if (std::find(kSuites.begin(), kSuites.end(), entry) == kSuites.end() || !suite) {
      return make_unexpected(config_refusal(fmt::format(
          "{} names {}, which is not one of the seven SRTP suites this library runs: AEAD_AES_256_GCM, "
          "AEAD_AES_128_GCM, AES_256_CM_HMAC_SHA1_80, AES_256_CM_HMAC_SHA1_32, AES_CM_128_HMAC_SHA1_80, "
          "AES_CM_128_HMAC_SHA1_32, F8_128_HMAC_SHA1_80",
          field, quoted(entry))));
    }
    if (std::find(seen.begin(), seen.end(), entry) != seen.end()) {
      return make_unexpected(config_refusal(fmt::format("{} names {} twice", field, quoted(entry))));
    }
    seen.push_back(entry);
    suites.push_back(*suite);
  }
  return suites;
}

// Nothing is half applied: the settings are a local, returned once the last field has passed.
// Lists such as the codec names are handled as views of the host's text, so they are turned into
// settings before the return. When several fields are wrong, the one checked first is told.
Result<StackSettings, ApiError> read_stack_config(const TovrekStackConfig* caller) {
  auto read = read_versioned(versioned::kStackConfig, caller);
  if (!read) return make_unexpected(std::move(read.error()));
  const TovrekStackConfig& c = *read;
  StackSettings s;

  if (c.event_callback == nullptr) return make_unexpected(config_refusal("a stack needs an event callback"));
  s.event_callback = c.event_callback;
  s.event_user_data = c.event_user_data;
  if (c.transport == 0) return make_unexpected(config_refusal("a stack has to be told which transport it is speaking"));
  if (c.transport > 5) {
    return make_unexpected(config_refusal(fmt::format("{} is not a transport this library speaks", c.transport)));
  }
  // The host's numbers start at 1, so that 0 can mean not told, while the enum starts at 0: 1
  // becomes the first transport, UDP, and 5 the last, WSS. The checks above keep the cast within
  // the enum.
  s.transport = static_cast<core::Transport>(c.transport - 1);
  // A WebSocket runs on a connection to one server, which the main
  // transport is not: such a stack could never register.
  if (s.transport == core::Transport::Ws || s.transport == core::Transport::Wss) {
    return make_unexpected(config_refusal(fmt::format(
        "transport is {} ({}), and a WebSocket is a connection to one server, which the main transport is not: a "
        "WebSocket host gives the stack TOVREK_TRANSPORT_UDP and each account stream_protocol TOVREK_TRANSPORT_WS "
        "or TOVREK_TRANSPORT_WSS, whose connection the stack then asks for",
        c.transport, config_transport_name(s.transport))));
  }
  auto bind = read_address_argument(c.bind_address, c.bind_address_len, "bind_address");
  if (!bind) return make_unexpected(std::move(bind.error()));
  s.bind_address = *bind;
  auto user_agent = read_text_argument(c.user_agent, c.user_agent_len, "user_agent");
  if (!user_agent) return make_unexpected(std::move(user_agent.error()));
  if (*user_agent) s.user_agent = std::string(**user_agent);

  auto entropy = read_seed(c.entropy, c.entropy_len, "entropy");
  if (!entropy) return make_unexpected(std::move(entropy.error()));
  auto media_seed = read_seed(c.media_seed, c.media_seed_len, "media_seed");
  if (!media_seed) return make_unexpected(std::move(media_seed.error()));
  // The seeds are compared before the moves below, which would leave nothing to compare.
  if (*entropy == *media_seed) {
    return make_unexpected(config_refusal(
        "media_seed is the same as entropy; they must be two independent draws, because what is drawn from entropy "
        "goes on the wire in clear and must not permit deriving a key"));
  }
  s.entropy = std::move(*entropy);
  // media_seed has to be in place before the pseudonym key can be derived from it further down.
  s.media_seed = std::move(*media_seed);

  if (auto timers = read_timers(c, s.transport, s.endpoint.timers); !timers) return make_unexpected(timers.error());

  auto watchdog = read_toggle(c.media_stall_watchdog, "media_stall_watchdog", true);
  if (!watchdog) return make_unexpected(watchdog.error());
  s.stall_watchdog = *watchdog;
  // A threshold with the watchdog explicitly off is a contradiction and is refused. With
  // media_stall_watchdog left at 0 the watchdog is on, so media_stall_ms alone is enough.
  if (c.media_stall_ms != 0 && !s.stall_watchdog) {
    return make_unexpected(config_refusal(fmt::format(
        "media_stall_ms is {} and media_stall_watchdog is off, so the threshold it sets is one nothing reads",
        c.media_stall_ms)));
  }
  if (c.media_stall_ms != 0) s.stall_threshold = Duration::from_millis(c.media_stall_ms);
  auto silence = read_toggle(c.silence_suppression, "silence_suppression", false);
  if (!silence) return make_unexpected(silence.error());
  s.silence_suppression = *silence;
  if (c.dtmf_detection > 2) {
    return make_unexpected(
        config_refusal(fmt::format("{} is {}; it is 0 for auto, 1 for off or 2 for always", "dtmf_detection", c.dtmf_detection)));
  }
  // The value is at most 2 by now, so the narrowing keeps it; a cast before the check would take
  // 256 for 0.
  s.dtmf_detection = static_cast<uint8_t>(c.dtmf_detection);
  s.media_clock_unix_seconds = c.media_clock_unix_seconds;

  // Fields a config of the oldest size lacks read as 0 from the copy.
  if (c.held_audio > 2) {
    return make_unexpected(config_refusal(fmt::format(
        "held_audio is {}, and what a held party is sent is 0 or 1 for silence, or 2 for the application's frames",
        c.held_audio)));
  }
  s.held_audio = static_cast<uint8_t>(c.held_audio);

  auto ports = read_rtp_ports(c.rtp_port_min, c.rtp_port_max);
  if (!ports) return make_unexpected(std::move(ports.error()));
  s.rtp_ports = *ports;

  auto nat = read_nat(c);
  if (!nat) return make_unexpected(std::move(nat.error()));
  s.nat = std::move(*nat);

  // 0 leaves the endpoint's own default in place; 576 is accepted and 575 is not.
  if (c.path_mtu != 0 && c.path_mtu < kLowestPathMtu) {
    return make_unexpected(config_refusal(fmt::format(
        "path_mtu is {}, and no IPv4 path carries less than {} bytes (RFC 791)", c.path_mtu, kLowestPathMtu)));
  }
  if (c.path_mtu != 0) s.endpoint.path_mtu = c.path_mtu;
  if (c.datagram_without_stream_bytes > kLargestUdpPayload) {
    return make_unexpected(config_refusal(fmt::format("datagram_without_stream_bytes is {}, and one UDP datagram carries at most {}",
                                               c.datagram_without_stream_bytes, kLargestUdpPayload)));
  }
  if (c.datagram_without_stream_bytes != 0) s.endpoint.datagram_without_stream_bytes = c.datagram_without_stream_bytes;
  auto salt = read_bytes_argument(c.pseudonym_salt, c.pseudonym_salt_len, "pseudonym_salt");
  if (!salt) return make_unexpected(std::move(salt.error()));
  auto trace = read_toggle(c.diagnostic_trace, "diagnostic_trace", false);
  if (!trace) return make_unexpected(trace.error());
  s.diagnostic_trace = *trace;
  auto echo = read_toggle(c.system_echo_cancellation, "system_echo_cancellation", true);
  if (!echo) return make_unexpected(echo.error());
  s.system_echo_cancellation = *echo;
  auto audio = read_audio(c);
  if (!audio) return make_unexpected(std::move(audio.error()));
  s.audio_device = std::move(*audio);

  auto codecs = read_text_argument(c.codecs, c.codecs_len, "codecs");
  if (!codecs) return make_unexpected(std::move(codecs.error()));
  // The list's own shape is checked here; the names are matched against the
  // build's codecs after the toggles.
  std::optional<std::vector<std::string_view>> codec_names;
  // An absent list keeps the default catalogue; a text that is present but empty is refused as
  // naming nothing at position 0.
  if (*codecs) {
    auto names = parse_codec_list(**codecs, "codecs");
    if (!names) return make_unexpected(std::move(names.error()));
    codec_names = std::move(*names);
  }
  auto suites_text = read_text_argument(c.srtp_suites, c.srtp_suites_len, "srtp_suites");
  if (!suites_text) return make_unexpected(std::move(suites_text.error()));
  std::optional<std::vector<core::SrtpSuite>> suites;
  if (*suites_text) {
    auto parsed = parse_srtp_suites(**suites_text, "srtp_suites");
    if (!parsed) return make_unexpected(std::move(parsed.error()));
    suites = std::move(*parsed);
  }
  auto dtmf = read_toggle(c.offer_dtmf, "offer_dtmf", true);
  if (!dtmf) return make_unexpected(dtmf.error());
  auto mux = read_toggle(c.offer_rtcp_mux, "offer_rtcp_mux", false);
  if (!mux) return make_unexpected(mux.error());
  if (c.srtp > 7) {
    return make_unexpected(config_refusal(fmt::format(
        "{} is {}, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
        "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP",
        "srtp", c.srtp)));
  }
  // This stays the host's number; core_config turns it into the engine's mode later.
  s.srtp = static_cast<uint8_t>(c.srtp);
  if (c.ice > 4) {
    return make_unexpected(config_refusal(fmt::format(
        "{} is {}, and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite", "ice",
        c.ice)));
  }
  s.ice = static_cast<uint8_t>(c.ice);
  auto annex_b = read_toggle(c.g729_annex_b, "g729_annex_b", true);
  if (!annex_b) return make_unexpected(annex_b.error());

  // The order of the steps counts. A codec list replaces the whole catalogue, so frame length,
  // suite order and the three flags have to come after it or they would be lost. The result of a
  // step takes the place of media once that step has succeeded.
  session::MediaSettings media = session::default_codec_catalogue();
  if (codec_names) {
    auto named = session::codec_names_with_catalogue(*codec_names);
    if (!named) return make_unexpected(engine_error_to_status(named.error()));
    media = std::move(*named);
  }
  if (c.frame_ms != 0) {
    auto framed = session::set_frame_ms(media, c.frame_ms);
    if (!framed) return make_unexpected(engine_error_to_status(framed.error()));
    media = std::move(*framed);
  }
  if (suites) {
    auto ordered = session::set_srtp_suite_order(media, *suites);
    if (!ordered) return make_unexpected(engine_error_to_status(ordered.error()));
    media = std::move(*ordered);
  }
  media.telephone_event = *dtmf;
  media.rtcp_mux = *mux;
  media.annex_b = *annex_b;
  s.media = std::move(media);

  // A salt from the host decides the pseudonym key by itself; without one, the key is derived from
  // media_seed and so depends on that seed. pseudonym_salted records that the salt was used. A
  // salt the derivation refuses is an error, with no falling back to the seed.
  if (*salt) {
    auto key = diag::pseudonym_key_material(**salt);
    if (!key) {
      return make_unexpected(config_refusal(fmt::format("pseudonym_salt: {}", to_string(key.error()))));
    }
    s.pseudonym_key = std::move(*key);
    s.pseudonym_salted = true;
  } else {
    s.pseudonym_key = diag::derive_pseudonym_key(s.media_seed.span());
  }

  auto referrals = read_toggle(c.referrals, "referrals", false);
  if (!referrals) return make_unexpected(referrals.error());
  s.referrals = *referrals;
  auto keepalive = read_toggle(c.registrar_keepalive, "registrar_keepalive", true);
  if (!keepalive) return make_unexpected(keepalive.error());
  // Off with an interval given is refused, as with the stall watchdog; off alone empties the
  // optional.
  if (!*keepalive) {
    if (c.registrar_keepalive_ms != 0) {
      return make_unexpected(config_refusal(fmt::format(
          "registrar_keepalive_ms is {} and registrar_keepalive is off, so the interval it sets is one nothing reads",
          c.registrar_keepalive_ms)));
    }
    s.registrar_keepalive.reset();
  } else {
    // 0 gives 25 seconds, which goes through the same range check as a host's own value.
    Duration interval = c.registrar_keepalive_ms != 0 ? Duration::from_millis(c.registrar_keepalive_ms)
                                                      : Duration::from_secs(25);
    // Both ends are allowed: 1000 and 120000 ms pass, 999 and 120001 are refused.
    if (interval < Duration::from_secs(1) || interval > Duration::from_secs(120)) {
      return make_unexpected(config_refusal(fmt::format(
          "registrar_keepalive_ms: {}", ua::to_string(ua::Error(ua::error::InvalidKeepalive{interval})))));
    }
    s.registrar_keepalive = interval;
  }
  // In these four fields 0 gives 128, 256, 64 and 32 in turn; other values are taken as given.
  s.endpoint.max_dialogs = c.max_dialogs != 0 ? c.max_dialogs : 128;
  s.endpoint.max_server_transactions = c.max_server_transactions != 0 ? c.max_server_transactions : 256;
  s.endpoint.diagnostic_decisions = c.diagnostic_decisions != 0 ? c.diagnostic_decisions : 64;
  s.endpoint.diagnostic_records = c.diagnostic_records != 0 ? c.diagnostic_records : 32;
  return s;
}

}  // namespace tovrek::ffi
