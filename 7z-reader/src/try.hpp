/*
 * Shortens error handling in functions that return a Result: the macros pass an error up
 * unchanged, and the helpers create one from a text or an IoError.
 */
#pragma once

#include <expected>
#include <string>

#include "sevenz/error.hpp"

// Early return of the error of a Result or IoResult; the second form binds the value.
#define TRY(expr)                                                  \
  do {                                                             \
    auto try_result_ = (expr);                                     \
    if (!try_result_) return std::unexpected(try_result_.error()); \
  } while (0)

// Expands to several statements, so it cannot be the body of an unbraced if, and `var` must be new
// in its scope.
#define TRY_ASSIGN(var, expr)                                        \
  auto var##_result_ = (expr);                                       \
  if (!var##_result_) return std::unexpected(var##_result_.error()); \
  auto var = std::move(*var##_result_)

namespace sevenz::detail {

inline std::unexpected<Archive7zError> fail(std::string text) {
  return std::unexpected(Archive7zError::other(std::move(text)));
}

inline std::unexpected<Archive7zError> fail_io(IoError io) {
  return std::unexpected(Archive7zError::from_io(std::move(io)));
}

}  // namespace sevenz::detail
