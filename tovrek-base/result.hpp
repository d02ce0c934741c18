#pragma once
// Every fallible operation answers tl::expected<T, E> with its layer's own error.
#include <tl/expected.hpp>

#include "tovrek-base/format.hpp"

namespace tovrek {

template <class T, class E>
using Result = tl::expected<T, E>;
using tl::make_unexpected;
using tl::unexpected;

}  // namespace tovrek
