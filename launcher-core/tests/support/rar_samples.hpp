#pragma once
// Real RAR archives made by the RAR archiver (no tool here can write compressed RAR). They sit beside the
// repository, ../shared/fixtures/rar from its root, and a clone may lack them: the tests that read them
// then skip with the reason, except where LAUNCHER_REQUIRE_RAR_SAMPLES=1 (CI) turns that skip into a
// failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::rar_samples {

inline const std::filesystem::path folder =
    (std::filesystem::path(LAUNCHER_SOURCE_ROOT) / "../shared/fixtures/rar").lexically_normal();

// Why the samples cannot be read, or nothing when they are there.
inline std::optional<std::string> missing() {
  if (std::filesystem::is_directory(folder)) return std::nullopt;
  return "the RAR samples are missing: no folder " + folder.string();
}

inline bool required() {
  const char* value = std::getenv("LAUNCHER_REQUIRE_RAR_SAMPLES");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace launcher::rar_samples

// Ends the running test when the samples are missing: a skip with the reason, or a failure where they are
// required. `skipped` names what of the test did not run.
#define LAUNCHER_SKIP_WITHOUT_RAR_SAMPLES(skipped)                                                    \
  do {                                                                                                \
    if (const auto why = ::launcher::rar_samples::missing()) {                                        \
      if (::launcher::rar_samples::required()) FAIL() << *why << " (LAUNCHER_REQUIRE_RAR_SAMPLES=1)"; \
      GTEST_SKIP() << *why << "; not run: " << (skipped);                                             \
    }                                                                                                 \
  } while (false)
