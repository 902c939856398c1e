# libFuzzer targets over the readers that need the core's own libraries (curl, ICU, libarchive, the
# extraction). The fuzz-core preset builds them with clang against libstdc++, as the libraries
# themselves are built: libc++ 16 has no <stop_token>. libstdc++ 12 offers std::expected only when
# __cpp_concepts announces 202002, which clang 16 does not yet although it compiles that header, so the
# preset announces it. Outside a fuzz build each is a replay program whose seeds (seeds/<seeds>/) ctest
# runs.
# Each entry: target name, seed folder, fuzz source, then the libraries it links.
set(core_fuzz_targets
  "base-fuzz-url\;url\;fuzz_url.cpp\;launcher-base"
  "os-fuzz-http-response\;http-response\;fuzz_http_response.cpp\;launcher-emulators"
  "downloads-fuzz-header-values\;header-values\;fuzz_header_values.cpp\;launcher-downloads"
  "downloads-fuzz-mirror-metadata\;mirror-metadata\;fuzz_mirror_metadata.cpp\;launcher-downloads"
  "queue-fuzz-install-manifest\;install-manifest\;fuzz_install_manifest.cpp\;launcher-queue"
  "updater-fuzz-release\;updater-release\;fuzz_updater_release.cpp\;updater"
  "updater-fuzz-config\;updater-config\;fuzz_updater_config.cpp\;updater"
  "updater-fuzz-signature\;updater-signature\;fuzz_updater_signature.cpp\;updater"
  "archive-fuzz-ncch\;ncch\;fuzz_ncch.cpp\;launcher-install-archive"
  "archive-fuzz-tar\;tar\;fuzz_tar.cpp\;launcher-install-archive"
  "archive-fuzz-extraction\;extraction\;fuzz_extraction.cpp\;launcher-install-archive")

add_custom_target(fuzz-core-targets)
foreach(spec ${core_fuzz_targets})
  list(GET spec 0 name)
  list(GET spec 1 seeds)
  list(GET spec 2 target_source)
  list(SUBLIST spec 3 -1 libraries)
  set(test_name ${name}-seed-replay)
  if(LAUNCHER_FUZZ_CORE)
    add_executable(${name} ${target_source})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    set(name ${name}-replay)
    add_executable(${name} ${target_source} ${PROJECT_SOURCE_DIR}/7z-reader/fuzz/replay_main.cpp)
    if(BUILD_TESTING)
      add_test(NAME ${test_name} COMMAND ${name} ${CMAKE_CURRENT_LIST_DIR}/seeds/${seeds})
      set_tests_properties(${test_name} PROPERTIES LABELS unit)
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${libraries})
  add_dependencies(fuzz-core-targets ${name})
endforeach()
