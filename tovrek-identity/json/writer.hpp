#pragma once
// The deterministic JSON form PASSporT signatures cover (RFC 8225 section 9):
// object members sorted by name byte-wise, no white space anywhere, strings with
// the minimal escapes.
#include <string>
#include <string_view>

#include "tovrek-identity/json/value.hpp"

namespace tovrek::identity {

void write_json(const JsonValue& value, std::string& out);
void write_json_string(std::string_view text, std::string& out);
// The written form as a new text.
std::string to_json(const JsonValue& value);

}  // namespace tovrek::identity
