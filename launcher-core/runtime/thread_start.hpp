#pragma once
// The one rule of every thread start in the runtime: a start that the system refuses at its thread or
// memory limit throws (std::system_error from the start itself, std::bad_alloc from what it allocates),
// and the start is then none instead, so the caller does the work another way or answers for it.
#include <exception>
#include <optional>
#include <type_traits>

namespace launcher::runtime {

// What `start` returns (a started thread, or what it was made with), or none when it threw.
template <class Start>
std::optional<std::invoke_result_t<Start&>> try_start(Start start) noexcept {
  try {
    return start();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace launcher::runtime
