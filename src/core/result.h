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

// QCO_ASSIGN_OR_RETURN(lhs, expr): a statement for coroutines. Evaluates `expr` (which may
// `co_await`) into a Result; on error co_returns that error, else moves the value into `lhs`, which
// may declare a variable (`QCO_ASSIGN_OR_RETURN(Json reply, co_await request(...))`).
// QCO_ASSIGN_OR_RETURN_CTX(lhs, expr, context) co_returns "{context}: {error}" instead, for Results
// whose error is a text.
// These are statements, not expressions, on purpose: g++ 12.2 crashes (internal compiler error) on
// a `co_await` inside a statement expression, so `QCO_TRY(co_await f())` cannot be written there.
#define QCO_CONCAT_INNER_(a, b) a##b
#define QCO_CONCAT_(a, b) QCO_CONCAT_INNER_(a, b)
#define QCO_ASSIGN_OR_RETURN(lhs, expr) \
  QCO_ASSIGN_OR_RETURN_IMPL_(QCO_CONCAT_(qco_result_, __LINE__), lhs, expr)
#define QCO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                 \
  auto tmp = (expr);                                               \
  if (!tmp) co_return ::std::unexpected(::std::move(tmp).error()); \
  lhs = ::std::move(*tmp)
#define QCO_ASSIGN_OR_RETURN_CTX(lhs, expr, context) \
  QCO_ASSIGN_OR_RETURN_CTX_IMPL_(QCO_CONCAT_(qco_result_, __LINE__), lhs, expr, context)
#define QCO_ASSIGN_OR_RETURN_CTX_IMPL_(tmp, lhs, expr, context)                                       \
  auto tmp = (expr);                                                                                  \
  if (!tmp)                                                                                           \
    co_return ::quilm::fail(::std::string(context) + ": " + ::std::string(::std::move(tmp).error())); \
  lhs = ::std::move(*tmp)
// The same for a Result<void> (or any Result whose value is not needed).
#define QCO_RETURN_IF_ERROR(expr) QCO_RETURN_IF_ERROR_IMPL_(QCO_CONCAT_(qco_result_, __LINE__), expr)
#define QCO_RETURN_IF_ERROR_IMPL_(tmp, expr)                         \
  do {                                                               \
    auto tmp = (expr);                                               \
    if (!tmp) co_return ::std::unexpected(::std::move(tmp).error()); \
  } while (0)
