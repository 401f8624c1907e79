// Result<T>: a value or the error text that explains why there is none.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quilm {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace quilm

// QTRY(expr): evaluates a Result; on error returns that error from the enclosing function, else
// yields the value. QTRY_VOID for Result<void>. The CO_ forms are for coroutines.
#define QTRY(expr)                                                        \
  ({                                                                      \
    auto&& qtry_r_ = (expr);                                              \
    if (!qtry_r_) return ::std::unexpected(::std::move(qtry_r_).error()); \
    ::std::move(*qtry_r_);                                                \
  })
#define QTRY_VOID(expr)                                                   \
  do {                                                                    \
    auto&& qtry_r_ = (expr);                                              \
    if (!qtry_r_) return ::std::unexpected(::std::move(qtry_r_).error()); \
  } while (0)
#define QCO_TRY(expr)                                                        \
  ({                                                                         \
    auto&& qtry_r_ = (expr);                                                 \
    if (!qtry_r_) co_return ::std::unexpected(::std::move(qtry_r_).error()); \
    ::std::move(*qtry_r_);                                                   \
  })
