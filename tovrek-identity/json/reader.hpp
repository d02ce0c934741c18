#pragma once
// A strict JSON reader (RFC 8259) with a nesting limit: arrays and objects nest
// at most 16 deep counting the outermost, duplicate member names are refused,
// numbers are checked against the grammar and kept as text, and strings must be
// valid UTF-8 with paired surrogate escapes. Refusals carry no detail: callers
// turn them into their own errors.
#include <cstddef>
#include <optional>
#include <string>

#include "tovrek-base/bytes.hpp"
#include "tovrek-identity/json/value.hpp"

namespace tovrek::identity {

inline constexpr size_t kJsonMaxDepth = 16;

// One value at input[pos], read at nesting depth `depth` (callers start at 0).
// On success pos is past the value; on refusal pos is left unchanged.
std::optional<JsonValue> parse_json(ByteSpan input, size_t& pos, size_t depth = 0);

// One string literal starting at the double quote at input[pos].
std::optional<std::string> parse_json_string(ByteSpan input, size_t& pos);

// A whole document: optional white space, exactly one value, optional white space.
std::optional<JsonValue> parse_json_document(ByteSpan input);

}  // namespace tovrek::identity
