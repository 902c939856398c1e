#pragma once
// The one error record that crosses a module boundary, and the result type of every fallible operation.
#include <expected>
#include <string>

namespace launcher {

struct LauncherError {
  std::string code;
  std::string message;

  friend bool operator==(const LauncherError&, const LauncherError&) = default;
};

template <class T>
using Result = std::expected<T, LauncherError>;

// Shorthand for returning a failure: `return fail("CODE", "Mensagem.");`
inline std::unexpected<LauncherError> fail(std::string code, std::string message) {
  return std::unexpected(LauncherError{std::move(code), std::move(message)});
}

}  // namespace launcher
