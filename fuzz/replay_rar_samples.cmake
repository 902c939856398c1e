# cmake -DREPLAY=<replay program> -DSAMPLES=<folder> -P replay_rar_samples.cmake
# Replays the RAR samples that sit beside the repository. Where they are missing the test is skipped with
# the reason (the output GoogleTest gives a skip, which the test's skip expression matches), unless
# LAUNCHER_REQUIRE_RAR_SAMPLES=1 makes that a failure.
if(NOT IS_DIRECTORY "${SAMPLES}")
  set(why "the RAR samples are missing: no folder ${SAMPLES}")
  if("$ENV{LAUNCHER_REQUIRE_RAR_SAMPLES}" STREQUAL "1")
    message(FATAL_ERROR "${why} (LAUNCHER_REQUIRE_RAR_SAMPLES=1)")
  endif()
  message("${CMAKE_CURRENT_LIST_FILE}: Skipped\n${why}\n[  SKIPPED ] the RAR seed replay")
  return()
endif()
execute_process(COMMAND "${REPLAY}" "${SAMPLES}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the replay of ${SAMPLES} failed: ${result}")
endif()
