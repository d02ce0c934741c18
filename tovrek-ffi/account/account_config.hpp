#pragma once
// What an account is made from: the host's TovrekAccountConfig checked field
// by field, each refusal naming its field, and turned into the agent's
// account record with the stack's own per-account settings beside it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/app_headers.hpp"
#include "tovrek-ua/stir/trust.hpp"
#include "tovrek/stack/account_extras.hpp"

namespace tovrek::ffi {

// The most header fields an application adds to one request.
inline constexpr size_t kMaxAppHeaders = 64;

// What the stack holds when the locked part of the reading runs.
struct AccountStackView {
  const std::map<uint32_t, core::Transport>* transports = nullptr;  // the transport map
  const std::optional<ua::WallClock>* wall_clock = nullptr;
};

struct ReadAccount {
  ua::AccountConfig account;
  stack::AccountExtras extras;
  uint32_t transport = TOVREK_TRANSPORT_MAIN;
};

// The versioned read, then srtp, srtp_suites and recording_in_clear: what is
// checked before the stack is locked.
Result<std::pair<TovrekAccountConfig, stack::AccountExtras>, ApiError> read_account_config_unlocked(
    const TovrekAccountConfig* config);
// Every other field, in the fixed order, against the stack's transports and
// wall clock; the first refusal ends the reading and nothing is kept.
Result<ReadAccount, ApiError> read_account_config_locked(const TovrekAccountConfig& config, stack::AccountExtras extras,
                                                         const AccountStackView& stack);

// The single readers, each refusing with its field's sentence.
Result<core::Uri, ApiError> read_uri_setting(std::string_view text, std::string_view field);
Result<core::Uri, ApiError> read_registrar_uri(std::string_view text);
Result<std::optional<core::Transport>, ApiError> read_stream_protocol(uint32_t value);
Result<Duration, ApiError> read_expires_seconds(uint64_t value);
Result<ua::HeaderList, ApiError> read_extra_headers(const TovrekHeader* headers, size_t length, ua::HeaderForm form,
                                                    bool refuse_user_agent);
Result<std::optional<std::string_view>, ApiError> read_auth_password(const uint8_t* pointer, size_t length);
Result<std::optional<std::vector<std::string>>, ApiError> read_realms(const uint8_t* pointer, size_t length);

}  // namespace tovrek::ffi
