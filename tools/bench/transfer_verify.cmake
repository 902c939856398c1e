add_executable(transfer_verify_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_verify.cpp)
target_link_libraries(transfer_verify_bench PRIVATE launcher-core launcher-test-server)
