// The session tests start this executable itself as the session supervisor.
#include <gtest/gtest.h>

#include "sessions/session_supervisor.hpp"

int main(int argc, char** argv) {
  launcher::session_supervisor::run_session_supervisor();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
