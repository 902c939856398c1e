add_executable(install_verify_bench ${CMAKE_CURRENT_LIST_DIR}/install_verify.cpp)
target_link_libraries(install_verify_bench PRIVATE launcher-core)
