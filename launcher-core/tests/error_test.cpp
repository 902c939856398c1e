/*
 * Checks that a Result holds either a value, as half(4) gives 2, or the error made by fail.
 */
#include <gtest/gtest.h>

#include "launcher/error.hpp"

namespace launcher {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail("ODD", "Número ímpar.");
  return n / 2;
}

TEST(LauncherError, ResultCarriesValueOrError) {
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error(), (LauncherError{"ODD", "Número ímpar."}));
}

}  // namespace
}  // namespace launcher
