#pragma once
// What the job runner and the worker loop share: riding out a library whose write lock another
// connection holds past the busy timeout (a large catalog apply can), instead of failing every download.
#include <chrono>
#include <utility>

#include "base/error.hpp"

namespace launcher::download {

// Runs `step` and, while it fails with "DATABASE_ERROR", up to three more times 1 s, 2 s and 4 s later.
// `wait(delay)` returns false to give up at once (a stop request), leaving the last failure as the result.
template <class Step, class Wait>
auto retry_database(Step&& step, Wait&& wait) -> decltype(step()) {
  auto result = step();
  for (auto delay = std::chrono::seconds(1); delay <= std::chrono::seconds(4); delay *= 2) {
    if (result || result.error().code != codes::DATABASE_ERROR || !wait(delay)) break;
    result = step();
  }
  return result;
}

}  // namespace launcher::download
