#pragma once
// Readers of the text, byte and address arguments exports are given: a
// pointer and a length, checked before anything trusts them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

// The longest text or byte argument the ABI accepts.
inline constexpr size_t kMaxArgumentBytes = 65536;

// UTF-8 without control bytes, borrowed for the call; a length of 0 is absent.
Result<std::optional<std::string_view>, ApiError> read_text_argument(const char* pointer, size_t length,
                                                                     std::string_view name);

// Opaque bytes (entropy, salts, keys), borrowed for the call; a length of 0 is absent.
Result<std::optional<ByteSpan>, ApiError> read_bytes_argument(const uint8_t* pointer, size_t length,
                                                              std::string_view name);

// Opaque bytes with a ceiling of their own (keys, certificate chains, trust
// anchors); the refusal names the ceiling. A length of 0 is absent.
Result<std::optional<ByteSpan>, ApiError> read_limited_bytes_argument(const uint8_t* pointer, size_t length,
                                                                      std::string_view name, size_t limit);

// A text that must be given: absent is refused.
Result<std::string_view, ApiError> read_required_text(const char* pointer, size_t length, std::string_view name);

// A required text that must parse as a URI; the refusal quotes the text.
Result<core::Uri, ApiError> read_uri_argument(const char* pointer, size_t length, std::string_view name);

// A required "address:port" text; no name is ever looked up.
Result<SocketAddress, ApiError> read_address_argument(const char* pointer, size_t length, std::string_view name);

}  // namespace tovrek::ffi
