#pragma once
// Readable failure output for the core's value types.
#include <ostream>

#include "tovrek-core/message/parse_error.hpp"
#include "tovrek-core/uri_error.hpp"

namespace tovrek::core {

inline void PrintTo(const ParseError& e, std::ostream* os) { *os << to_string(e); }
inline void PrintTo(UriError e, std::ostream* os) { *os << to_string(e); }

}  // namespace tovrek::core
