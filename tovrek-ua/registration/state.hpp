#pragma once
// Where an account's registration stands, and why registering failed.
#include <cstdint>
#include <string_view>

namespace tovrek::ua {

// The state byte of a registration, 0 to 9.
enum class RegistrationState : uint8_t {
  Idle, Registering, Registered, Refreshing, Unverified, Retrying, Unregistered, Failed, Restored, NotRegistering,
};

// "idle", "registering", ... "not registering"; "unknown" past 9.
std::string_view registration_state_name(uint8_t state);

enum class RegistrationFailure : uint8_t { Rejected, BadCredentials, Unreachable, Redirected, UnreachableContact };

}  // namespace tovrek::ua
