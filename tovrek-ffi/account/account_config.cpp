#include "tovrek-ffi/account/account_config.hpp"

#include <algorithm>
#include <memory>

#include "tovrek-base/text.hpp"
#include "tovrek-core/endpoint/pins.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-ffi/handle/stack_config.hpp"
#include "tovrek-ffi/media/media_modes.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-identity/keys/signing_key.hpp"
#include "tovrek-identity/numbers/canonical_tn.hpp"
#include "tovrek-identity/numbers/origination_id.hpp"
#include "tovrek-ua/error.hpp"

namespace tovrek::ffi {
namespace {

constexpr uint64_t kLargestExpires = 4294967295;
constexpr uint64_t kSessionIntervalFloor = 90;  // RFC 4028 section 5
constexpr uint32_t kAllPrivacyBits = 31;

ApiError account_refusal(std::string message) { return ApiError(TovrekStatus::InvalidArgument, std::move(message)); }

template <class... Args>
unexpected<ApiError> refuse_account(fmt::format_string<Args...> format, Args&&... args) {
  return make_unexpected(account_refusal(fmt::format(format, std::forward<Args>(args)...)));
}

// A text field; absent stays absent.
Result<std::optional<std::string_view>, ApiError> account_text(const char* pointer, size_t length,
                                                               std::string_view field) {
  return read_text_argument(pointer, length, field);
}

Result<std::string_view, ApiError> required_account_text(const char* pointer, size_t length, std::string_view field) {
  auto text = read_text_argument(pointer, length, field);
  if (!text) return make_unexpected(std::move(text.error()));
  if (!*text) return refuse_account("{} is required and was not given", field);
  return **text;
}

// A toggle is a 32-bit setting: a wider field's value is shown saturated at 4294967295.
Result<bool, ApiError> account_toggle(uint64_t value, std::string_view field) {
  if (value > 2) {
    return refuse_account("{} is {}, and a setting is 0 for the default, 1 for on or 2 for off", field,
                          std::min<uint64_t>(value, UINT32_MAX));
  }
  return value == TOVREK_TOGGLE_ON;
}

std::string_view trim_account_entry(std::string_view s) { return core::trim_blank(s); }

Result<void, ApiError> read_push_settings(const TovrekAccountConfig& c, ua::AccountConfig& account) {
  auto provider = account_text(c.push_provider, c.push_provider_len, "push_provider");
  if (!provider) return make_unexpected(std::move(provider.error()));
  auto prid = account_text(c.push_prid, c.push_prid_len, "push_prid");
  if (!prid) return make_unexpected(std::move(prid.error()));
  auto param = account_text(c.push_param, c.push_param_len, "push_param");
  if (!param) return make_unexpected(std::move(param.error()));
  if (!*provider && !*prid && !*param) {
    if (c.push_wakes_itself != 0) {
      return refuse_account(
          "push_wakes_itself says how an account already asking for push refreshes its binding, and this one asks "
          "for none");
    }
    return {};
  }
  if (!*provider || !*prid) {
    return refuse_account(
        "push_provider and push_prid go together: a service with no device to wake, or a device with no service to "
        "wake it through, is a binding nothing ever rings");
  }
  ua::PushConfig push{std::string(**provider), std::string(**prid)};
  if (*param) push = std::move(push).with_param(std::string(**param));
  push.wakes_itself = c.push_wakes_itself != 0;
  account = std::move(account).set_push(std::move(push));
  return {};
}

Result<void, ApiError> read_session_settings(const TovrekAccountConfig& c, ua::AccountConfig& account) {
  if (c.session_timer > 2) return refuse_account("session_timer is {}, which is not a TOVREK_SESSION_TIMER", c.session_timer);
  if (c.session_timer == 1) account.session_interval.reset();
  if (c.session_timer == 2) {
    if (c.session_interval_seconds < kSessionIntervalFloor) {
      return refuse_account("session_interval_seconds is {}, under RFC 4028 section 5's floor of 90",
                            c.session_interval_seconds);
    }
    account.session_interval = Duration::from_secs(c.session_interval_seconds);
  }
  if (c.privacy > kAllPrivacyBits) {
    return refuse_account(
        "privacy is {:#x}, and only TOVREK_PRIVACY_HEADER, _SESSION, _USER, _ID and _CRITICAL are privacy an account "
        "can ask for",
        c.privacy);
  }
  account.privacy.header = (c.privacy & 1) != 0;
  account.privacy.session = (c.privacy & 2) != 0;
  account.privacy.user = (c.privacy & 4) != 0;
  account.privacy.id = (c.privacy & 8) != 0;
  account.privacy.critical = (c.privacy & 16) != 0;

  auto peers = account_text(c.trusted_peers, c.trusted_peers_len, "trusted_peers");
  if (!peers) return make_unexpected(std::move(peers.error()));
  if (*peers) {
    std::string_view rest = **peers;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view entry = trim_account_entry(rest.substr(0, comma));
      if (!entry.empty()) {
        auto ip = IpAddress::parse(entry);
        if (!ip) return refuse_account("{} in trusted_peers is not an IP address", quoted(entry));
        account = std::move(account).add_trusted_peer(*ip);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

Result<void, ApiError> read_account_server_settings(const TovrekAccountConfig& c, bool has_server_uri,
                                                    ua::AccountConfig& account) {
  auto naptr = account_toggle(c.server_naptr, "server_naptr");
  if (!naptr) return make_unexpected(std::move(naptr.error()));
  if (*naptr && !has_server_uri) {
    return refuse_account("server_naptr asks how server_uri is located, and no server_uri was given");
  }
  account.server_naptr = *naptr && has_server_uri;
  if (c.keepalive_ms != 0) {
    auto kept = std::move(account).set_keepalive(Duration::from_millis(c.keepalive_ms));
    if (!kept) return refuse_account("keepalive_ms: {}", ua::to_string(kept.error()));
    account = std::move(*kept);
  }
  auto pin = account_text(c.tls_pin_sha256, c.tls_pin_sha256_len, "tls_pin_sha256");
  if (!pin) return make_unexpected(std::move(pin.error()));
  if (*pin) {
    auto parsed = core::parse_certificate_pin(**pin);
    if (!parsed) return refuse_account("tls_pin_sha256 is {}: {}", quoted(**pin), core::to_string(parsed.error()));
    account.tls_pin_sha256 = *parsed;
  }
  return {};
}

// A Host value the handshake can carry: no space, no control byte, no
// character that would end or split the field.
bool websocket_host_writable(std::string_view host) {
  if (host.empty()) return false;
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || ch == '/' || ch == '?' || ch == '#' || ch == '@') return false;
  }
  return true;
}

Result<void, ApiError> read_websocket_settings(const TovrekAccountConfig& c, ua::AccountConfig& account) {
  auto host = account_text(c.websocket_host, c.websocket_host_len, "websocket_host");
  if (!host) return make_unexpected(std::move(host.error()));
  auto resource = account_text(c.websocket_resource, c.websocket_resource_len, "websocket_resource");
  if (!resource) return make_unexpected(std::move(resource.error()));
  if (!*host && !*resource) return {};
  if (c.stream_protocol != TOVREK_TRANSPORT_WS && c.stream_protocol != TOVREK_TRANSPORT_WSS) {
    return refuse_account(
        "websocket_host and websocket_resource are for an account whose stream_protocol is TOVREK_TRANSPORT_WS or "
        "TOVREK_TRANSPORT_WSS");
  }
  if (*host) {
    if (!websocket_host_writable(**host)) {
      return refuse_account("websocket_host is {}, which cannot go in the Host field of the handshake", quoted(**host));
    }
    account.websocket_host = std::string(**host);
  }
  if (*resource) {
    std::string_view r = **resource;
    if (r.front() != '/') {
      return refuse_account("websocket_resource is {}, which is not a path from / with an optional query", quoted(r));
    }
    if (r.find_first_of(" #") != std::string_view::npos) {
      return refuse_account("websocket_resource is {}, which holds a space or a fragment", quoted(r));
    }
    account.websocket_resource = std::string(r);
  }
  return {};
}

// The user part of the aor up to its first semicolon.
std::optional<std::string_view> aor_user(const core::Uri& aor) {
  auto parts = aor.parts();
  if (!parts || !parts->user) return std::nullopt;
  std::string_view user = *parts->user;
  return user.substr(0, user.find(';'));
}

Result<void, ApiError> read_stir_signing(const TovrekAccountConfig& c, const std::optional<ua::WallClock>& wall_clock,
                                         ua::AccountConfig& account) {
  if (c.stir_verification > 3) {
    return refuse_account(
        "stir_verification is {}, and it is 0 for the default, 1 for off, 2 to report or 3 to refuse what does not "
        "verify",
        c.stir_verification);
  }
  // The record's numbering: 0 off, 1 report, 2 refuse.
  account.stir_verification = c.stir_verification == 1 ? 0 : c.stir_verification == 3 ? 2 : 1;

  auto key = read_limited_bytes_argument(c.stir_key, c.stir_key_len, "stir_key", kMaxArgumentBytes);
  if (!key) return make_unexpected(std::move(key.error()));
  auto url = account_text(c.stir_certificate_url, c.stir_certificate_url_len, "stir_certificate_url");
  if (!url) return make_unexpected(std::move(url.error()));
  auto orig = account_text(c.stir_orig, c.stir_orig_len, "stir_orig");
  if (!orig) return make_unexpected(std::move(orig.error()));
  auto origid = account_text(c.stir_origid, c.stir_origid_len, "stir_origid");
  if (!origid) return make_unexpected(std::move(origid.error()));

  constexpr std::string_view kKeyAndUrl =
      "stir_key and stir_certificate_url go together: a key with nowhere to find its certificate, or a certificate "
      "with no key, signs nothing";
  if (!*key) {
    if (*url) return make_unexpected(account_refusal(std::string(kKeyAndUrl)));
    if (*orig || *origid || c.stir_attestation != 0) {
      return refuse_account(
          "stir_orig, stir_origid and stir_attestation say how an account signs, and this one has no stir_key and "
          "stir_certificate_url to sign with");
    }
    return {};
  }
  if (!*url) return make_unexpected(account_refusal(std::string(kKeyAndUrl)));
  // The loaded key wipes its scalar when this reading is refused below.
  auto signer = identity::load_signing_key(**key, **url);
  if (!signer) return refuse_account("stir_key and stir_certificate_url: {}", identity::to_string(signer.error()));

  std::optional<identity::CanonicalTn> number;
  if (*orig) {
    number = identity::canonical_tn(**orig);
    if (!number) return refuse_account("stir_orig is {}, which is not a telephone number", quoted(**orig));
  } else {
    auto user = aor_user(account.aor);
    if (user) number = identity::canonical_tn(*user);
    if (!number) {
      return refuse_account("the account's aor has no telephone number in it to sign as: name one in stir_orig");
    }
  }
  if (c.stir_attestation > 3) {
    return refuse_account("stir_attestation is {}, and it is 0 or 1 for A, 2 for B, 3 for C", c.stir_attestation);
  }
  identity::Attestation attestation = c.stir_attestation == 2   ? identity::Attestation::B
                                      : c.stir_attestation == 3 ? identity::Attestation::C
                                                                : identity::Attestation::A;
  std::optional<std::array<uint8_t, 16>> origid_octets;
  if (*origid) {
    auto parsed = identity::parse_origid(**origid);
    if (!parsed) return refuse_account("stir_origid is {}, which is not a UUID", quoted(**origid));
    origid_octets = parsed->octets;
  }
  if (!wall_clock) {
    return make_unexpected(ApiError(TovrekStatus::WrongState,
                                    "an account that signs needs the wall clock a PASSporT carries: give "
                                    "tovrek_stack_stir the time first"));
  }
  ua::StirSigning signing(std::make_shared<const identity::SigningKey>(std::move(*signer)), number->text());
  signing.origid = origid_octets;
  signing.attestation = attestation;
  account = std::move(account).set_signing(std::move(signing));
  return {};
}

}  // namespace

Result<core::Uri, ApiError> read_uri_setting(std::string_view text, std::string_view field) {
  auto uri = core::Uri::parse(text);
  if (!uri) return refuse_account("{} is {}, which is not a URI: {}", field, quoted(text), core::to_string(uri.error()));
  return std::move(*uri);
}

Result<core::Uri, ApiError> read_registrar_uri(std::string_view text) { return read_uri_setting(text, "registrar"); }

Result<std::optional<core::Transport>, ApiError> read_stream_protocol(uint32_t value) {
  if (value == 0) return std::optional<core::Transport>();
  if (value > 5) return refuse_account("stream_protocol is {}, which is not a TOVREK_TRANSPORT", value);
  return std::optional<core::Transport>(static_cast<core::Transport>(value - 1));
}

Result<Duration, ApiError> read_expires_seconds(uint64_t value) {
  if (value > kLargestExpires) {
    return refuse_account("expires_seconds is {}, and an Expires is a number of seconds up to {}", value,
                          kLargestExpires);
  }
  return Duration::from_secs(value != 0 ? value : 3600);
}

Result<ua::HeaderList, ApiError> read_extra_headers(const TovrekHeader* headers, size_t length, ua::HeaderForm form,
                                                    bool refuse_user_agent) {
  if (length > kMaxAppHeaders) {
    return refuse_account("headers_len is {}, and no message takes more than {} fields of an application's", length,
                          kMaxAppHeaders);
  }
  ua::HeaderList list;
  if (headers == nullptr) {
    if (length == 0) return list;
    return refuse_account("headers is null and headers_len says {}", length);
  }
  for (size_t i = 0; i < length; ++i) {
    auto element = [&]() -> Result<std::pair<std::string, std::string>, ApiError> {
      auto name = required_account_text(headers[i].name, headers[i].name_len, "name");
      if (!name) return make_unexpected(std::move(name.error()));
      auto value = account_text(headers[i].value, headers[i].value_len, "value");
      if (!value) return make_unexpected(std::move(value.error()));
      std::string_view v = *value ? **value : std::string_view();
      auto checked = ua::check_app_headers(*name, v, form);
      if (!checked) return make_unexpected(account_refusal(ua::to_string(checked.error())));
      if (refuse_user_agent && *checked == core::KnownName::UserAgent) {
        return make_unexpected(account_refusal(
            "User-Agent is written by the stack, from tovrek_stack_config_t::user_agent, and a second line of it is a "
            "message the two ends read differently"));
      }
      return std::pair<std::string, std::string>(std::string(checked->is_other() ? *name : checked->text()),
                                                 std::string(v));
    }();
    if (!element) return refuse_account("headers[{}]: {}", i, element.error().message);
    list.push_back(std::move(*element));
  }
  return list;
}

Result<std::optional<std::string_view>, ApiError> read_auth_password(const uint8_t* pointer, size_t length) {
  auto bytes = read_bytes_argument(pointer, length, "auth_password");
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<std::string_view>();
  std::string_view text = as_text(**bytes);
  if (!is_utf8(text) || first_control_byte(text)) {
    return refuse_account("auth_password is not usable text: it must be UTF-8 on one line");
  }
  return std::optional<std::string_view>(text);
}

Result<std::optional<std::vector<std::string>>, ApiError> read_realms(const uint8_t* pointer, size_t length) {
  auto bytes = read_bytes_argument(pointer, length, "realms");
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<std::vector<std::string>>();
  std::string_view text = as_text(**bytes);
  if (!is_utf8(text)) return refuse_account("realms is not UTF-8");
  std::vector<std::string> realms;
  for (;;) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first_control_byte(line)) {
      return refuse_account("realms carries a control byte other than the line feed between two realms");
    }
    if (!line.empty()) realms.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  if (realms.empty()) return refuse_account("realms names no realm: null, for the default, is how to name none");
  return std::optional<std::vector<std::string>>(std::move(realms));
}

Result<std::pair<TovrekAccountConfig, stack::AccountExtras>, ApiError> read_account_config_unlocked(
    const TovrekAccountConfig* config) {
  auto read = read_versioned(versioned::kAccountConfig, config);
  if (!read) return make_unexpected(std::move(read.error()));
  const TovrekAccountConfig& c = *read;
  stack::AccountExtras extras;
  if (c.srtp > 7) {
    return refuse_account(
        "{} is {}, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
        "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP",
        "srtp", c.srtp);
  }
  extras.srtp = srtp_mode_from_abi(c.srtp);
  auto suites = account_text(c.srtp_suites, c.srtp_suites_len, "srtp_suites");
  if (!suites) return make_unexpected(std::move(suites.error()));
  if (*suites) {
    auto parsed = parse_srtp_suites(**suites, "srtp_suites");
    if (!parsed) return make_unexpected(std::move(parsed.error()));
    extras.srtp_suites = std::move(*parsed);
  }
  auto clear = account_toggle(c.recording_in_clear, "recording_in_clear");
  if (!clear) return make_unexpected(std::move(clear.error()));
  extras.recording_in_clear = *clear;
  return std::pair<TovrekAccountConfig, stack::AccountExtras>(c, std::move(extras));
}

Result<ReadAccount, ApiError> read_account_config_locked(const TovrekAccountConfig& c, stack::AccountExtras extras,
                                                         const AccountStackView& stack) {
  auto aor_text = required_account_text(c.aor, c.aor_len, "aor");
  if (!aor_text) return make_unexpected(std::move(aor_text.error()));
  auto registrar_text = account_text(c.registrar, c.registrar_len, "registrar");
  if (!registrar_text) return make_unexpected(std::move(registrar_text.error()));
  auto contact_text = required_account_text(c.contact, c.contact_len, "contact");
  if (!contact_text) return make_unexpected(std::move(contact_text.error()));
  auto address_text = account_text(c.registrar_address, c.registrar_address_len, "registrar_address");
  if (!address_text) return make_unexpected(std::move(address_text.error()));
  auto server_text = account_text(c.server_uri, c.server_uri_len, "server_uri");
  if (!server_text) return make_unexpected(std::move(server_text.error()));

  if (*server_text && *address_text) {
    return refuse_account(
        "server_uri and registrar_address both name where this account's requests go: give the address, or the URI "
        "whose server is located, not both");
  }
  std::optional<core::Uri> server;
  if (*server_text) {
    auto uri = read_uri_setting(**server_text, "server_uri");
    if (!uri) return make_unexpected(std::move(uri.error()));
    server = std::move(*uri);
  }
  std::optional<SocketAddress> destination;
  if (*address_text) {
    destination = SocketAddress::parse(**address_text);
    if (!destination) return refuse_account("registrar_address is {}, which is not an address and a port", quoted(**address_text));
  }
  if (!server && !destination) {
    if (!*registrar_text) {
      return refuse_account(
          "registrar_address or server_uri is required and neither was given: with registrar_len zero the account "
          "never registers, and registrar_address is the outbound proxy every request it places is sent to");
    }
    return refuse_account("registrar_address or server_uri is required and neither was given");
  }

  auto display_name = account_text(c.display_name, c.display_name_len, "display_name");
  if (!display_name) return make_unexpected(std::move(display_name.error()));
  auto auth_user = account_text(c.auth_user, c.auth_user_len, "auth_user");
  if (!auth_user) return make_unexpected(std::move(auth_user.error()));
  auto password = read_auth_password(c.auth_password, c.auth_password_len);
  if (!password) return make_unexpected(std::move(password.error()));
  auto instance_id = account_text(c.instance_id, c.instance_id_len, "instance_id");
  if (!instance_id) return make_unexpected(std::move(instance_id.error()));
  auto report_text = account_text(c.quality_report_uri, c.quality_report_uri_len, "quality_report_uri");
  if (!report_text) return make_unexpected(std::move(report_text.error()));

  auto headers = read_extra_headers(c.headers, c.headers_len, ua::HeaderForm::Register, true);
  if (!headers) return make_unexpected(std::move(headers.error()));

  auto aor = read_uri_setting(*aor_text, "aor");
  if (!aor) return make_unexpected(std::move(aor.error()));
  std::optional<core::Uri> registrar;
  if (*registrar_text) {
    auto uri = read_registrar_uri(**registrar_text);
    if (!uri) return make_unexpected(std::move(uri.error()));
    registrar = std::move(*uri);
  }
  if (!registrar && !headers->empty()) {
    return refuse_account("headers go on the REGISTER, and with registrar_len zero the account never sends one");
  }
  auto contact = read_uri_setting(*contact_text, "contact");
  if (!contact) return make_unexpected(std::move(contact.error()));

  ReadAccount out{ua::AccountConfig(std::move(*aor), std::move(*contact)), std::move(extras), c.transport};
  ua::AccountConfig& account = out.account;
  account.registrar = std::move(registrar);
  account.destination = destination;
  account.headers = std::move(*headers);

  if (c.transport != TOVREK_TRANSPORT_MAIN && (stack.transports == nullptr || !stack.transports->contains(c.transport))) {
    return refuse_account(
        "transport {} is not one this stack has; tovrek_stack_transport_bind is what adds one, and 0 is "
        "TOVREK_TRANSPORT_MAIN, which every stack has from its creation",
        c.transport);
  }
  account.transport = c.transport;
  auto stream = read_stream_protocol(c.stream_protocol);
  if (!stream) return make_unexpected(std::move(stream.error()));
  account.stream_protocol = *stream;
  // A connection of its own: no transport until the host binds one of that
  // protocol. UDP only describes `transport`.
  if (*stream && **stream != core::Transport::Udp) account.transport = ua::AccountConfig::kUnsetTransport;
  if (auto ws = read_websocket_settings(c, account); !ws) return make_unexpected(std::move(ws.error()));
  if (server) account = std::move(account).set_server_uri(std::move(*server));
  if (auto s = read_account_server_settings(c, account.server_uri.has_value(), account); !s) {
    return make_unexpected(std::move(s.error()));
  }
  auto realms = read_realms(c.realms, c.realms_len);
  if (!realms) return make_unexpected(std::move(realms.error()));
  if (*realms) account = std::move(account).set_realms(**realms);
  if (auth_user->has_value() != password->has_value()) {
    return refuse_account("auth_user and auth_password go together, and only one was given");
  }
  if (*auth_user) {
    account = std::move(account).set_credentials(core::Credentials(as_bytes(**auth_user), as_bytes(**password)));
  }
  if (*report_text) {
    auto uri = read_uri_setting(**report_text, "quality_report_uri");
    if (!uri) return make_unexpected(std::move(uri.error()));
    account = std::move(account).set_quality_report_uri(std::move(*uri));
  }
  if (*display_name) account = std::move(account).set_display_name(std::string(**display_name));
  if (*instance_id) account = std::move(account).set_instance_id(std::string(**instance_id));
  if (auto push = read_push_settings(c, account); !push) return make_unexpected(std::move(push.error()));
  if (auto session = read_session_settings(c, account); !session) return make_unexpected(std::move(session.error()));
  static const std::optional<ua::WallClock> kNoWallClock;
  const std::optional<ua::WallClock>& clock = stack.wall_clock != nullptr ? *stack.wall_clock : kNoWallClock;
  if (auto stir = read_stir_signing(c, clock, account); !stir) return make_unexpected(std::move(stir.error()));
  auto expires = read_expires_seconds(c.expires_seconds);
  if (!expires) return make_unexpected(std::move(expires.error()));
  account.expires = *expires;
  return out;
}

}  // namespace tovrek::ffi
