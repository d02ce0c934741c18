#pragma once
// Readers of what a registrar's 2xx carries: GRUU parameters, Service-Route,
// P-Associated-URI, the push echo, and delta-seconds fields. Each bounds
// what it takes; a malformed part is dropped, never trusted.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"

namespace tovrek::ua {

inline constexpr size_t kMaxServiceRoutes = 8;
inline constexpr size_t kMaxAssociatedUris = 32;
inline constexpr size_t kMaxRegistrarEntryBytes = 512;

struct GruuAbsent {};
struct GruuUnusable {};
using GruuParam = std::variant<GruuAbsent, GruuUnusable, core::Uri>;

// The GRUU a Contact parameter names: absent, unusable (repeated, without
// a quoted value, too long, holding a control byte or a byte outside the
// URI marks, not a sip or sips URI with a gr parameter and no headers), or
// its URI.
GruuParam read_gruu_param(std::string_view params, std::string_view name);

// The leading delta-seconds of a field such as Retry-After (a comment or
// parameter after the digits is ignored); none without field or digits.
std::optional<uint32_t> header_delta_seconds(const core::RawMessage& response, const core::HeaderName& name);

// The accepted Service-Route entries, or none when the list is dropped.
std::optional<std::vector<Bytes>> read_service_route(const core::RawMessage& response);

// The accepted P-Associated-URI entries, or none when the list is dropped.
std::optional<std::vector<core::Uri>> read_associated_uris(const core::RawMessage& response);

// What Feature-Caps says about `provider`'s push.
PushEcho read_push_echo(const core::RawMessage& response, std::string_view provider);

// Whether two +sip.instance values name the same instance: urn:NID:NSS
// with the NID case-insensitive (and the NSS too for uuid), else byte for
// byte. One pair of enclosing angle brackets is ignored on each.
bool same_instance(std::string_view a, std::string_view b);

}  // namespace tovrek::ua
