include(CTest)
include(GoogleTest)

# launcher_add_test_executable(NAME LABEL SOURCES sources... LIBS libs... [EXCLUDE pattern])
# One GoogleTest executable, its tests registered with ctest under LABEL; tests matching the GoogleTest
# pattern EXCLUDE are left to a registration of their own.
function(launcher_add_test_executable name label)
  cmake_parse_arguments(ARG "" "EXCLUDE" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(filter)
  if(ARG_EXCLUDE)
    set(filter TEST_FILTER "-${ARG_EXCLUDE}")
  endif()
  gtest_discover_tests(${name} ${filter}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label}
    EXTRA_ARGS --gtest_brief=1)
endfunction()
