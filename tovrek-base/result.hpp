#pragma once
// Every fallible operation answers tl::expected<T, E> with its layer's own error.
#include <functional>
#include <utility>

#include <tl/expected.hpp>

#include "tovrek-base/format.hpp"

namespace tovrek {

template <class T, class E>
using Result = tl::expected<T, E>;
using tl::make_unexpected;
using tl::unexpected;

}  // namespace tovrek

// Early return on failure. TOVREK_TRY(expr) returns expr's error from the enclosing function;
// TOVREK_TRY_ASSIGN(var, expr) declares `var` holding expr's value. The _MAP forms hand the error to
// `map` first, for a layer that wraps the error of the one below it.
#define TOVREK_TRY_MAP(expr, map)                                              \
  do {                                                                         \
    if (auto tovrek_try_ = (expr); !tovrek_try_)                               \
      return ::tovrek::make_unexpected((map)(std::move(tovrek_try_).error())); \
  } while (0)
#define TOVREK_TRY(expr) TOVREK_TRY_MAP(expr, std::identity{})

#define TOVREK_TRY_ASSIGN_MAP(var, expr, map)                                              \
  auto var##_try_ = (expr);                                                                \
  if (!var##_try_) return ::tovrek::make_unexpected((map)(std::move(var##_try_).error())); \
  auto var = std::move(*var##_try_)
#define TOVREK_TRY_ASSIGN(var, expr) TOVREK_TRY_ASSIGN_MAP(var, expr, std::identity{})
