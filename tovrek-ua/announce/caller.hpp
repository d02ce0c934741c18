#pragma once
// Whether two URIs name the same caller: for sip and sips, the user and the
// host only (so "sips:" and "sip:" forms, ports and parameters aside, match);
// any other scheme by full URI comparison.
#include "tovrek-core/uri.hpp"

namespace tovrek::ua {

bool uri_matches(const core::Uri& a, const core::Uri& b);

}  // namespace tovrek::ua
