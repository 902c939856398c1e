include(CTest)
include(GoogleTest)

# launcher_add_test_executable(NAME LABEL sources... LIBS libs...)
# One GoogleTest executable, its tests registered with ctest under LABEL.
function(launcher_add_test_executable name label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label}
    EXTRA_ARGS --gtest_brief=1)
endfunction()
